// Black-box test support: starts the real binary on a free loopback port with a
// temporary shared folder (support/http_client talks to it).
#pragma once

#include <pagebridge/base/path.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pb::testing {

// A fresh temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The entry `name` of the folder, joined by the system's separator.
  std::string operator/(const std::string& name) const { return childPath(path_, name); }

 private:
  std::string path_;
};

// The helper under test: this build's binary, or the program named by the
// environment variable PB_HELPER (e.g. build-windows/pagebridge.exe). When
// PB_HELPER_LAUNCHER is set (words split on spaces, e.g. "scripts/wine-run.sh
// build-windows/tests/windows/start-helper.exe"), the helper is started as an
// argument of that command, which passes the standard streams through, prints
// the helper's own process id on the first line of its standard output and
// exits with the helper's status.
// Signals under Wine: the Unix process of a Windows program is its wine64
// loader. SIGKILL and SIGTERM kill it at once (a death by that signal) and the
// program sees nothing (no console event, no clean-up); SIGINT reaches it as
// CTRL_C_EVENT. Killing the launcher ends the helper through the launcher's job.
// The path of the helper binary, as the helper receives it (argv[0]).
const char* helperBinary();
// Whether the helper under test is a Windows program.
bool helperIsWindows();

// The command that starts the helper with `args`, built before a fork so
// that the child only makes system calls: execv(cmd.path(), cmd.argv()).
class HelperCommand {
 public:
  explicit HelperCommand(std::vector<std::string> args);
  HelperCommand(const HelperCommand&) = delete;
  HelperCommand& operator=(const HelperCommand&) = delete;
  const char* path() const { return words_.front().c_str(); }
  char* const* argv() { return argv_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

// How a program run beside the helper ended: its wait status, or -1 when it
// had not ended in time; and all it wrote to standard output and error, the
// launcher's line with its process id first.
struct BesideRun {
  int status = -1;
  std::string output;
};

// Runs `program`, a test program built beside the launcher (a companion of a
// Windows helper, e.g. "replace-held.exe"), through the launcher with `args`.
// One that has not ended within `seconds` is killed. Only with a launcher.
BesideRun runBesideHelper(const std::string& program, std::vector<std::string> args, double seconds);

// `path` as the helper names it in a reason's line: on Windows with
// backslashes, as the system's path join writes it.
std::string loggedPath(std::string path);
// The reason the helper gives: `posix` from a POSIX system, `windows` from Windows.
std::string systemReason(const std::string& posix, const std::string& windows);

// Whether a wait status (waitpid's) is how the helper ends when the reader of
// its standard error has gone: SIGPIPE on POSIX, exit status 1 on Windows.
bool endedByLostStandardError(int waitStatus);

std::string readFile(const std::string& path);  // "" when missing
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

// How long a test waits for a helper it started to write its ready file. A
// native helper writes it within milliseconds; through a launcher (a Windows
// program under Wine) the wait also holds Wine's start of two programs, and
// of the prefix's own services when no other Wine program runs: seconds on a
// loaded machine before the helper runs at all.
double helperStartSeconds();

// A running helper process. Standard error is captured to a file.
class HelperProcess {
 public:
  // Starts the binary with `args` (without the program name). A non-zero
  // `descriptorLimit` becomes the process's soft and hard limit on open
  // descriptors before it starts.
  explicit HelperProcess(std::vector<std::string> args, uint64_t descriptorLimit = 0);
  ~HelperProcess();  // kills the process if it still runs
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Waits up to `seconds` for the process to exit; returns its exit status, or
  // -1 on time-out, or 128+signal when killed by a signal.
  int waitExit(double seconds);
  // Waits until `path` exists (up to `seconds`); false on time-out.
  bool waitForFile(const std::string& path, double seconds);
  // Waits until `path` exists, for as long as helperStartSeconds() allows and
  // the process runs; false when it has ended or the time is up first.
  bool waitForStart(const std::string& path);
  std::string stderrText() const;
  // The process started here (the launcher's, when there is one): the one to
  // wait for and to signal.
  pid_t pid() const { return pid_; }
  // The helper's own process id, as it writes it in its files: the started
  // process's, or the one the launcher prints (0 when it prints none within 10 s).
  long helperPid();

 private:
  pid_t pid_ = -1;
  long helperPid_ = 0;
  int status_ = -1;
  bool exited_ = false;
  std::string stderrPath_;
  std::string stdoutPath_;
  TempDir logDir_;
};

// Starts the helper with a shared folder and page folder of its own on port 0,
// waits for the ready file and reads the bound port from it.
class RunningHelper {
 public:
  explicit RunningHelper(std::vector<std::string> extraArgs = {}, uint64_t descriptorLimit = 0);
  TempDir ipc;
  TempDir web;
  int port = 0;
  HelperProcess& process() { return *process_; }

 private:
  std::unique_ptr<HelperProcess> process_;
};

// A free loopback port at the time of the call.
int freePort();

}  // namespace pb::testing
