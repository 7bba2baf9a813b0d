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

// The path of the helper binary under test, as the tests invoke it (argv[0]).
const char* helperBinary();

std::string readFile(const std::string& path);  // "" when missing
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);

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
  std::string stderrText() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string stderrPath_;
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
