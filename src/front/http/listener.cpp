#include "front/http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace pb::http {
namespace {

int systemBacklog() {
  int backlog = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    if (std::fscanf(f, "%d", &backlog) != 1) backlog = 0;
    std::fclose(f);
  }
  if (backlog <= 0) backlog = 128;
  return backlog > 65535 ? 65535 : backlog;
}

}  // namespace

Result<Listener> listenLoopback(int64_t port) {
  if (port < 0 || port > 65535) {
    return Error{"listen tcp: address " + std::to_string(port) + ": invalid port", EINVAL};
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto fail = [&](const char* call, int err) {
    return Error{"listen tcp " + addr + ": " + call + ": " + systemReason(err), err};
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    int err = errno;
    ::close(fd);
    return fail("setsockopt", err);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, systemBacklog()) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return Listener{fd, ntohs(sa.sin_port)};
}

}  // namespace pb::http
