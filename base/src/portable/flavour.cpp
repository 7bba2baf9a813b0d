#include "posix/flavour.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace pb::flavour {

int makeCloseOnExecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return errno;
  // Unlike pipe2, this leaves a moment in which a fork on another thread that
  // then execs carries the ends into its child.
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, ::fcntl(fds[i], F_GETFD) | FD_CLOEXEC);
  return 0;
}

int inheritedDescriptorCeiling() {
  // Descriptors opened before the soft limit was lowered may lie above it: rare, and not closed here.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (1u << 20))
    return 1 << 20;
  return static_cast<int>(lim.rlim_cur) - 1;
}

void closeInheritedDescriptors(int keep, int ceiling) {
  // One close per number: POSIX.1-2008 has no call that closes a range.
  for (int fd = 3; fd <= ceiling; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

void nameThread(std::thread&, const char*) {
  // POSIX.1-2008 cannot name a thread.
}

}  // namespace pb::flavour
