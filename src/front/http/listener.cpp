#include "front/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace pb::http {
namespace {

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

std::string addressText(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace

LocalAddress localAddress(int listenFd) {
  sockaddr_in local{};
  socklen_t localLen = sizeof local;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &localLen);
  return {addressText(local), ntohs(local.sin_port)};
}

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

void configureConnection(int fd) {
  int on = 1;
  int idle = 15;
  int interval = 15;
  int count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

int backlogFromSomaxconn(std::string_view text) {
  constexpr int kFallback = 128;
  constexpr int kMost = 65535;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  if (text.empty() || text[0] < '0' || text[0] > '9') return kFallback;
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range) return kMost;
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return kFallback;
  return n > kMost ? kMost : static_cast<int>(n);
}

Result<Listener> listenLoopback(int64_t port) {
  if (port < 0 || port > 65535) {
    return Error{"listen tcp: address " + std::to_string(port) + ": invalid port", EINVAL};
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto fail = [&](int fd, const char* call, int err) {
    if (fd >= 0) ::close(fd);
    return Error{"listen tcp " + addr + ": " + call + ": " + systemReason(err), err};
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(-1, "socket", errno);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(fd, "setsockopt", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(fd, "bind", errno);
  if (::listen(fd, systemBacklog()) != 0) return fail(fd, "listen", errno);
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(fd, "getsockname", errno);
  return Listener{fd, ntohs(sa.sin_port)};
}

}  // namespace pb::http
