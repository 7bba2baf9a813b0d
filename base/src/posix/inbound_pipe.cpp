#include <fcntl.h>
#include <pagebridge/base/inbound_pipe.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "posix/flavour.h"

namespace pb {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

Result<InboundPipe> InboundPipe::open() {
  InboundPipe pipe;
  int fds[2];
  if (int err = flavour::makeCloseOnExecPipe(fds); err != 0) return Error{"pipe: " + systemReason(err), err};
  pipe.readFd_ = fds[0];
  pipe.writeFd_ = fds[1];
  // The stop request travels on a pipe of its own, which poll watches beside the first.
  if (int err = flavour::makeCloseOnExecPipe(fds); err != 0) return Error{"pipe: " + systemReason(err), err};
  pipe.stopReadFd_ = fds[0];
  pipe.stopWriteFd_ = fds[1];
  // Only this side: the child's writes block as they would on any log.
  setNonBlocking(pipe.readFd_);
  setNonBlocking(pipe.stopWriteFd_);
  return pipe;
}

void InboundPipe::closeAll() {
  closeFd(readFd_);
  closeFd(writeFd_);
  closeFd(stopReadFd_);
  closeFd(stopWriteFd_);
}

void InboundPipe::closeWriteEnd() {
  closeFd(writeFd_);
}

InboundPipe::Read InboundPipe::readSome(std::string& out) {
  char buf[65536];
  pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopReadFd_, POLLIN, 0}};
  while (true) {
    const ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      return Read::bytes;
    }
    if (n == 0) return Read::ended;  // every writer has closed the pipe
    if (errno == EINTR) continue;
    if (errno != EAGAIN || stopping_) return Read::ended;
    if (::poll(fds, 2, -1) < 0) continue;
    // The child has ended: what it wrote is all in the pipe already.
    if (fds[1].revents & POLLIN) stopping_ = true;
  }
}

void InboundPipe::stopWaiting() {
  const char one = 1;
  // Full already: a stop is under way, and one is enough.
  ssize_t w = ::write(stopWriteFd_, &one, 1);
  (void)w;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace pb
