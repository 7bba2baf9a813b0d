/*
 * Builds the helper's command line, starts it as a child process and learns from a ready file in
 * the shared folder which port it names. A caller spawns first and passes the returned pid to
 * waitForReady, which polls the file through parseReady and the child through reapIfEnded until
 * one of them settles the matter or time runs out. Nothing is stored between calls; the pid ties
 * the steps together.
 */
#include <pagebridge/base/signals.h>
#include <pagebridge/base/spawn.h>
#include <pagebridge/contract.h>
#include <pagebridge/flat_json.h>
#include <pagebridge/helper_launch.h>

#include <thread>

#include "file_io.h"

namespace pb::kit {

std::vector<std::string> helperArguments(int port, const std::string& ipcDir, const std::string& webDir,
                                         const std::string& version) {
  std::vector<std::string> args{"-port", std::to_string(port), "-ipc", ipcDir, "-web", webDir};
  // An empty version drops the flag too, so "-version" is never passed without a value.
  if (!version.empty()) args.insert(args.end(), {"-version", version});
  return args;
}

Result<ProcessId> spawnHelper(const std::string& binary, const std::vector<std::string>& args, int outFd,
                              int errFd) {
  return spawnProcess(binary, args, outFd, errFd);
}

Result<ReadyInfo> parseReady(std::string_view bytes) {
  Result<FlatObject> object = parseFlatObject(bytes);
  if (!object) return object.error();
  std::optional<int64_t> pid = intMember(object.value(), std::string(kPidKey));
  std::optional<int64_t> port = intMember(object.value(), std::string(kPortKey));
  // A member of the wrong type counts as missing: {"pid":42,"port":"80"} ends here too.
  if (!pid || !port) return Error{"ready file lacks pid or port", 0};
  // Checked while still 64 bits wide, so the cast to int below loses nothing: 65535 passes, 65536
  // is refused.
  if (*port < 1 || *port > 65535) return Error{"ready file names port " + std::to_string(*port), 0};
  return ReadyInfo{*pid, static_cast<int>(*port)};
}

std::optional<std::string> reapIfEnded(ProcessId pid) {
  std::optional<ProcessEnd> end = reapChildIfEnded(pid);
  if (!end) return std::nullopt;
  switch (end->how) {
    case ProcessEnd::How::exited:
      return "helper exited with status " + std::to_string(end->number);
    case ProcessEnd::How::killed:
      return "helper killed by signal " + std::to_string(end->number) + " (" +
             signalDescription(end->number) + ")";
    case ProcessEnd::How::gone:
      break;
  }
  return std::string("helper is gone");
}

// Each round looks at the file, then the child, then the clock, so even a zero time-out reads the
// file once. On a time-out the child is left running and remains the caller's to end.
Result<ReadyInfo> waitForReady(const std::string& ipcDir, ProcessId pid, int64_t timeoutNanos,
                               const Clock& clock) {
  const std::string path = childPath(ipcDir, kReadyFile);
  const int64_t deadline = clock.monotonicNanos() + timeoutNanos;
  while (true) {
    // A file that is absent, unreadable or half written is no error here; the next round reads it
    // again.
    if (Result<std::string> bytes = readWholeFileAtMost(path, 4096)) {
      Result<ReadyInfo> ready = parseReady(bytes.value());
      // A ready file of an earlier helper names another pid: keep waiting for ours.
      if (ready && ready.value().pid == pid) return ready;
    }
    if (std::optional<std::string> ended = reapIfEnded(pid)) return Error{*ended + " before it was ready", 0};
    if (clock.monotonicNanos() >= deadline) {
      // 10000000000 ns reads "10 s", while 1500000000 ns reads "1500 ms" rather than a rounded "1
      // s".
      const bool wholeSeconds = timeoutNanos % 1000000000 == 0;
      const std::string waited = wholeSeconds ? std::to_string(timeoutNanos / 1000000000) + " s"
                                              : std::to_string(timeoutNanos / 1000000) + " ms";
      return Error{"no ready file from the helper after " + waited, 0};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pb::kit
