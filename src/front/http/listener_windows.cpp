// The listener on Windows: Winsock on 127.0.0.1 with SO_EXCLUSIVEADDRUSE and
// never SO_REUSEADDR, which there would let another process bind the same port
// and take the page's connections (and the two cannot be combined).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "front/http/listener.h"

namespace pb::http {
namespace {

// Winsock serves a process only after WSAStartup; once is enough, and it is never undone.
int startWinsock() {
  static int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return started;
}

}  // namespace

std::string addressText(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

LocalAddress localAddress(int listenFd) {
  sockaddr_in local{};
  int localLen = sizeof local;
  ::getsockname(static_cast<SOCKET>(listenFd), reinterpret_cast<sockaddr*>(&local), &localLen);
  return {addressText(local), ntohs(local.sin_port)};
}

int openStreamSocket(const char** call) {
  *call = "WSAStartup";
  if (const int err = startWinsock(); err != 0) return -err;
  *call = "socket";
  // Not inherited by child processes; overlapped, as Asio's completion port needs.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -::WSAGetLastError();
  return static_cast<int>(s);
}

int systemBacklog() {
  return SOMAXCONN;
}

void configureConnection(int fd) {
  const BOOL on = TRUE;
  const SOCKET s = static_cast<SOCKET>(fd);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
}

Result<Listener> listenLoopback(int64_t port) {
  if (port < 0 || port > 65535) {
    return Error{"listen tcp: address " + std::to_string(port) + ": invalid port", WSAEINVAL};
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto fail = [&](int fd, const char* call, int err) {
    if (fd >= 0) ::closesocket(static_cast<SOCKET>(fd));
    return Error{"listen tcp " + addr + ": " + call + ": " + systemReason(err), err};
  };
  const char* call = "socket";
  const int fd = openStreamSocket(&call);
  if (fd < 0) return fail(-1, call, -fd);
  const SOCKET s = static_cast<SOCKET>(fd);
  const BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return fail(fd, "setsockopt", ::WSAGetLastError());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return fail(fd, "bind", ::WSAGetLastError());
  if (::listen(s, systemBacklog()) != 0) return fail(fd, "listen", ::WSAGetLastError());
  int len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return fail(fd, "getsockname", ::WSAGetLastError());
  return Listener{fd, ntohs(sa.sin_port)};
}

}  // namespace pb::http
