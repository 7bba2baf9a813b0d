#include <fcntl.h>
#include <pagebridge/base/process.h>
#include <pagebridge/contract.h>
#include <pagebridge/flat_json.h>
#include <pagebridge/helper_launch.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "file_io.h"

namespace pb::kit {
namespace {

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void execChild(const char* binary, char* const* argv, int nullFd, int outFd, int errFd,
                            int errPipe) {
  // A plugin started without standard descriptors may have any of these among
  // 0..2: each is moved above 2 first, so that no dup2 below overwrites another.
  for (int* fd : {&nullFd, &outFd, &errFd, &errPipe}) {
    if (*fd >= 0 && *fd < 3) *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  }
  ::dup2(nullFd, 0);
  if (outFd >= 0) ::dup2(outFd, 1);
  if (errFd >= 0) ::dup2(errFd, 2);
  // Every other descriptor of the plugin stays out of the helper; the exec
  // error pipe is close-on-exec, so it closes itself when exec succeeds.
  if (errPipe > 3) ::close_range(3, static_cast<unsigned>(errPipe) - 1, 0);
  ::close_range(static_cast<unsigned>(errPipe) + 1, ~0U, 0);
  // A session of its own: a terminal's Ctrl-C or hang-up reaches the plugin,
  // which decides; the helper ends by itself once the heartbeat stops.
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
  ::execv(binary, argv);
  int err = errno;
  ssize_t w = ::write(errPipe, &err, sizeof err);
  (void)w;
  exitNow(127);
}

}  // namespace

std::vector<std::string> helperArguments(int port, const std::string& ipcDir, const std::string& webDir,
                                         const std::string& version) {
  std::vector<std::string> args{"-port", std::to_string(port), "-ipc", ipcDir, "-web", webDir};
  if (!version.empty()) args.insert(args.end(), {"-version", version});
  return args;
}

Result<ProcessId> spawnHelper(const std::string& binary, const std::vector<std::string>& args, int outFd,
                              int errFd) {
  // Everything the child needs is prepared before fork: the plugin may have threads.
  std::vector<std::string> all;
  all.push_back(binary);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) return fileError("open", "/dev/null", errno);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(nullFd);
    return Error{"pipe: " + systemReason(err), err};
  }
  pid_t pid = ::fork();
  if (pid == 0) execChild(all[0].c_str(), argv.data(), nullFd, outFd, errFd, pipeFds[1]);
  int forkErr = errno;
  ::close(nullFd);
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return Error{"fork: " + systemReason(forkErr), forkErr};
  }
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(pipeFds[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(pipeFds[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    ::waitpid(pid, nullptr, 0);
    return fileError("exec", binary, execErr);
  }
  return pid;
}

Result<ReadyInfo> parseReady(std::string_view bytes) {
  Result<FlatObject> object = parseFlatObject(bytes);
  if (!object) return object.error();
  std::optional<int64_t> pid = intMember(object.value(), std::string(kPidKey));
  std::optional<int64_t> port = intMember(object.value(), std::string(kPortKey));
  if (!pid || !port) return Error{"ready file lacks pid or port", 0};
  if (*port < 1 || *port > 65535) return Error{"ready file names port " + std::to_string(*port), 0};
  return ReadyInfo{*pid, static_cast<int>(*port)};
}

std::optional<std::string> reapIfEnded(ProcessId pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // ECHILD: reaped already, or the host ignores SIGCHLD and the system reaped it.
  if (r < 0) return std::string("helper is gone");
  if (WIFEXITED(status)) return "helper exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "helper killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return std::nullopt;
}

Result<ReadyInfo> waitForReady(const std::string& ipcDir, ProcessId pid, int64_t timeoutNanos,
                               const Clock& clock) {
  const std::string path = childPath(ipcDir, kReadyFile);
  const int64_t deadline = clock.monotonicNanos() + timeoutNanos;
  while (true) {
    if (Result<std::string> bytes = readWholeFileAtMost(path, 4096)) {
      Result<ReadyInfo> ready = parseReady(bytes.value());
      // A ready file of an earlier helper names another pid: keep waiting for ours.
      if (ready && ready.value().pid == pid) return ready;
    }
    if (std::optional<std::string> ended = reapIfEnded(pid)) return Error{*ended + " before it was ready", 0};
    if (clock.monotonicNanos() >= deadline) {
      const bool wholeSeconds = timeoutNanos % 1000000000 == 0;
      const std::string waited = wholeSeconds ? std::to_string(timeoutNanos / 1000000000) + " s"
                                              : std::to_string(timeoutNanos / 1000000) + " ms";
      return Error{"no ready file from the helper after " + waited, 0};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pb::kit
