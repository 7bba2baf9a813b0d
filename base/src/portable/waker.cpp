#include <fcntl.h>
#include <unistd.h>

#include "../folder_watch_parts.h"

namespace pb::watch_parts {
namespace {

bool setFlags(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

// A pipe: POSIX has no eventfd. Both ends non-blocking, so that a full pipe
// (already raised) never blocks a raise.
Waker::Waker() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  if (!setFlags(fds[0]) || !setFlags(fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
}

Waker::~Waker() {
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
}

void Waker::raise() {
  const char one = 1;
  [[maybe_unused]] ssize_t n = ::write(writeFd_, &one, 1);
}

void Waker::clear() {
  char buf[64];
  while (::read(readFd_, buf, sizeof buf) > 0) {
  }
}

}  // namespace pb::watch_parts
