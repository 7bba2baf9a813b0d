/*
 * Covers the process's own arguments, id, exit and standard descriptors. writeLineOnce makes a
 * single write and, when the reader is gone, ends the process through dieOfBrokenPipe.
 */
#include <fcntl.h>
#include <pagebridge/base/process.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pb {
namespace {

// The default action is restored and the signal unblocked, so raise() ends the process as killed
// by SIGPIPE; the exit status is only a fallback.
[[noreturn]] void dieOfBrokenPipe() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGPIPE);
  exitNow(128 + SIGPIPE);
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

ProcessId currentProcessId() {
  return static_cast<ProcessId>(::getpid());
}

void exitNow(int status) {
  std::_Exit(status);
}

void writeLineOnce(int fd, std::string_view bytes) {
  if (::write(fd, bytes.data(), bytes.size()) < 0 && errno == EPIPE) dieOfBrokenPipe();
}

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // open() takes the lowest free number, which is `fd` itself.
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
}

}  // namespace pb
