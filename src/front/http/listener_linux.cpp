// The listener's system part on Linux: the socket's flags set as it is made,
// the backlog from the kernel's setting, the keep-alive probes' timings, the
// unsent bytes a connection's socket holds.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "front/http/listener.h"

namespace pb::http {

int openStreamSocket(const char** call) {
  *call = "socket";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return fd < 0 ? -errno : fd;
}

// Read once per process: the system's limit does not change under us in practice.
int systemBacklog() {
  static const int backlog = [] {
    // Plain calls rather than a stream: this runs during start-up, where every bit counts.
    char text[64];
    ssize_t n = -1;
    int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      n = ::read(fd, text, sizeof text);
      ::close(fd);
    }
    return backlogFromSomaxconn(std::string_view(text, n > 0 ? static_cast<size_t>(n) : 0));
  }();
  return backlog;
}

void configureConnection(int fd) {
  int on = 1;
  int unsent = kUnsentLowWater;
  int idle = 15;
  int interval = 15;
  int count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
}

}  // namespace pb::http
