// The listener's system part in POSIX.1-2008 alone: the socket's flags set
// after it is made, the backlog the system's headers name, keep-alive probes
// at the system's own timings.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "front/http/listener.h"

namespace pb::http {

int openStreamSocket(const char** call) {
  *call = "socket";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -errno;
  // POSIX.1-2008's socket() takes no flags: they are set before anyone can use the socket.
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    *call = "fcntl";
    ::close(fd);
    return -err;
  }
  return fd;
}

int systemBacklog() {
  return SOMAXCONN;
}

void configureConnection(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

}  // namespace pb::http
