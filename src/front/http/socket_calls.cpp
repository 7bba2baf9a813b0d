/*
 * Wraps the Linux socket calls so that failures come back as negative errno values, and callers
 * need not read errno themselves. The transfer functions retry when a signal interrupts them and
 * may move fewer bytes than asked, so callers must continue from the returned count.
 */
#include "front/http/socket_calls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "front/http/listener.h"

namespace pb::http {

int acceptConnection(int listenFd, std::string* peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return -errno;
  *peer = addressText(sa);
  return fd;
}

void awaitConnection(int listenFd, int millis) {
  pollfd p{listenFd, POLLIN, 0};
  ::poll(&p, 1, millis);
}

long receiveSome(int fd, char* at, size_t room) {
  for (;;) {
    ssize_t n = ::recv(fd, at, room, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -errno;
  }
}

long sendPieces(int fd, const iovec* pieces, int count, bool more) {
  msghdr msg{};
  // msghdr has no const form; sendmsg only reads the pieces.
  msg.msg_iov = const_cast<iovec*>(pieces);
  msg.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -errno;
  }
}

long sendFileSome(int socket, int file, int64_t* offset, int64_t count) {
  // A local copy, so the caller's offset moves only on success.
  off_t off = static_cast<off_t>(*offset);
  // At most 1 GiB goes per call: a `count` of 3 GiB needs at least three.
  const size_t chunk = static_cast<size_t>(std::min<int64_t>(count, int64_t{1} << 30));
  for (;;) {
    ssize_t n = ::sendfile(socket, file, &off, chunk);
    if (n >= 0) {
      *offset = off;
      return static_cast<long>(n);
    }
    if (errno != EINTR) return -errno;
  }
}

bool sendFileUnsupported(long result) {
  return result == -EINVAL || result == -ENOSYS || result == -EOPNOTSUPP;
}

void shutdownWrite(int fd) {
  ::shutdown(fd, SHUT_WR);
}

bool hasUnreadBytes(int fd) {
  int unread = 0;
  // A failed ioctl counts as nothing unread.
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

void closeDescriptor(int fd) {
  ::close(fd);
}

}  // namespace pb::http
