#include <fcntl.h>
#include <pagebridge/base/spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "posix/flavour.h"

namespace pb {
namespace {

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void execChild(const char* program, char* const* argv, int nullFd, int outFd, int errFd,
                            int errPipe, int ceiling) {
  // A parent started without standard descriptors may have any of these among
  // 0..2: each is moved above 2 first, so that no dup2 below overwrites another.
  for (int* fd : {&nullFd, &outFd, &errFd, &errPipe}) {
    if (*fd >= 0 && *fd < 3) *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  }
  ::dup2(nullFd, 0);
  if (outFd >= 0) ::dup2(outFd, 1);
  if (errFd >= 0) ::dup2(errFd, 2);
  // Every other descriptor of the parent stays out of the child; the exec
  // error pipe is close-on-exec, so it closes itself when exec succeeds.
  flavour::closeInheritedDescriptors(errPipe, ceiling);
  // A session of its own: a terminal's Ctrl-C or hang-up reaches the parent, which decides.
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
  ::execv(program, argv);
  int err = errno;
  ssize_t w = ::write(errPipe, &err, sizeof err);
  (void)w;
  exitNow(127);
}

}  // namespace

Result<ProcessId> spawnProcess(const std::string& program, const std::vector<std::string>& args, int outFd,
                               int errFd) {
  // Everything the child needs is prepared before fork: the parent may have threads.
  std::vector<std::string> all;
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int ceiling = flavour::inheritedDescriptorCeiling();

  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) return fileError("open", "/dev/null", errno);
  int pipeFds[2];
  if (int err = flavour::makeCloseOnExecPipe(pipeFds); err != 0) {
    ::close(nullFd);
    return Error{"pipe: " + systemReason(err), err};
  }
  pid_t pid = ::fork();
  if (pid == 0) execChild(all[0].c_str(), argv.data(), nullFd, outFd, errFd, pipeFds[1], ceiling);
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
    return fileError("exec", program, execErr);
  }
  return static_cast<ProcessId>(pid);
}

void signalProcess(ProcessId pid, ProcessSignal signal) {
  // 0 and below name groups of processes (-1: every one this user may signal), never one child.
  if (pid <= 0) return;
  const int number = signal == ProcessSignal::terminate ? SIGTERM
                     : signal == ProcessSignal::resume  ? SIGCONT
                                                        : SIGKILL;
  ::kill(static_cast<pid_t>(pid), number);
}

std::optional<ProcessEnd> reapChildIfEnded(ProcessId pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  // ECHILD: reaped already, or SIGCHLD is ignored and the system reaped it.
  if (r < 0) return ProcessEnd{ProcessEnd::How::gone, 0};
  if (WIFEXITED(status)) return ProcessEnd{ProcessEnd::How::exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return ProcessEnd{ProcessEnd::How::killed, WTERMSIG(status)};
  return std::nullopt;
}

}  // namespace pb
