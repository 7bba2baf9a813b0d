#include "front/http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace pb::http {

std::string addressText(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

LocalAddress localAddress(int listenFd) {
  sockaddr_in local{};
  socklen_t localLen = sizeof local;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &localLen);
  return {addressText(local), ntohs(local.sin_port)};
}

int backlogFromSomaxconn(std::string_view text) {
  constexpr int kFallback = 128;
  constexpr int kMost = 65535;
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  // Keeps out a minus sign, which from_chars would accept.
  if (text.empty() || text[0] < '0' || text[0] > '9') return kFallback;
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Digits too many for a long long still mean a large number, so they give the cap and not the
  // fallback.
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
    // `err` was read from errno before this close, which could overwrite it.
    if (fd >= 0) ::close(fd);
    return Error{"listen tcp " + addr + ": " + call + ": " + systemReason(err), err};
  };
  const char* call = "socket";
  const int fd = openStreamSocket(&call);
  // A negative descriptor is -errno, and openStreamSocket has set `call`; there is nothing to
  // close.
  if (fd < 0) return fail(-1, call, -fd);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(fd, "setsockopt", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(fd, "bind", errno);
  if (::listen(fd, systemBacklog()) != 0) return fail(fd, "listen", errno);
  socklen_t len = sizeof sa;
  // For port 0 the system picks the port at bind, so it has to be read back.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(fd, "getsockname", errno);
  return Listener{fd, ntohs(sa.sin_port)};
}

}  // namespace pb::http
