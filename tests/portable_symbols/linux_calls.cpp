// Calls Linux's own interfaces (and glibc's extensions) that the portable
// build must not: the symbol check has to name every one.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

int linuxCalls() {
  epoll_event e{};
  int n = ::epoll_wait(0, &e, 1, 0);
  n += ::inotify_init1(0);
  n += ::accept4(0, nullptr, nullptr, 0);
  int fds[2];
  n += ::pipe2(fds, O_CLOEXEC);
  n += static_cast<int>(::sendfile(1, 0, nullptr, 1));
  n += static_cast<int>(std::strlen(::strerrordesc_np(1)));
  char b[4];
  n += static_cast<int>(::getrandom(b, sizeof b, 0));
  n += ::prctl(PR_SET_PDEATHSIG, 9);
  n += static_cast<int>(::syscall(SYS_getpid));
  struct statx sx;
  n += ::statx(0, "", 0, 0, &sx);
  return n;
}
