// Starting the helper process beside the plugin and learning where it listens:
// fork/exec with the helper's four options, then wait for its ready file
// {"pid":N,"port":P}, which it writes once its socket is listening.
#pragma once

#include <pagebridge/base/process.h>
#include <pagebridge/clock.h>
#include <pagebridge/result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pb::kit {

// The helper's arguments (without the program name): -port, -ipc, -web, and
// -version unless `version` is empty, so that the helper's log then shows its
// own "(unknown)" rather than an empty build.
std::vector<std::string> helperArguments(int port, const std::string& ipcDir, const std::string& webDir,
                                         const std::string& version);

// Starts `binary` with `args`. Standard input is /dev/null; standard output
// goes to `outFd` and standard error to `errFd`, each staying the plugin's when
// it is -1. The child gets no other descriptor, an empty signal mask and
// default SIGINT, SIGTERM, SIGHUP and SIGPIPE, and runs in a session (and
// process group) of its own, so that a terminal's Ctrl-C reaches the plugin
// alone. A failed exec is an error here ("exec PATH: no such file or
// directory"), not a child that exits.
Result<ProcessId> spawnHelper(const std::string& binary, const std::vector<std::string>& args, int outFd = -1,
                              int errFd = -1);

struct ReadyInfo {
  int64_t pid = 0;
  int port = 0;
};

// Parses the ready file's bytes; the port must lie in 1..65535.
Result<ReadyInfo> parseReady(std::string_view bytes);

// Why the helper `pid` has ended ("helper exited with status 1", "helper killed
// by signal 9"), reaping it; nothing while it still runs.
std::optional<std::string> reapIfEnded(ProcessId pid);

// Waits until the ready file names helper `pid` with a port, polling every
// 10 ms for at most `timeoutNanos` of `clock`'s monotonic time. Fails when the
// helper ends first ("helper exited with status 1 before it was ready") or on
// time-out ("no ready file from the helper after 10 s", or "after 300 ms").
Result<ReadyInfo> waitForReady(const std::string& ipcDir, ProcessId pid, int64_t timeoutNanos,
                               const Clock& clock = systemClock());

}  // namespace pb::kit
