// The loopback listening socket: 127.0.0.1 only, close-on-exec, non-blocking,
// address reuse on, the system's maximum backlog. On Windows (listener_windows.cpp,
// which stands for listener.cpp too) the socket is Winsock's, not inherited,
// and bound with SO_EXCLUSIVEADDRUSE instead of address reuse.
#pragma once

#include <pagebridge/base/result.h>

#include <cstdint>
#include <string>
#include <string_view>

struct sockaddr_in;

namespace pb::http {

struct Listener {
  int fd = -1;
  uint16_t port = 0;  // the port actually bound (the system's choice for port 0)
};

// Opens the listener on 127.0.0.1:`port`. Errors read
// "listen tcp 127.0.0.1:PORT: bind: address already in use" (the failing call and
// the system's reason) and, for a port outside 0..65535, checked before any socket
// exists, "listen tcp: address PORT: invalid port".
Result<Listener> listenLoopback(int64_t port);

// The address `listenFd` is bound to: "IP:PORT" and the port.
struct LocalAddress {
  std::string text;
  uint16_t port = 0;
};
LocalAddress localAddress(int listenFd);

// An IPv4 address as the log shows it: "IP:PORT".
std::string addressText(const sockaddr_in& address);

// On Linux, at most this many bytes of an answer wait unsent in a connection's
// socket; the rest of a large body stays in its file or the output queue until
// the socket drains to it. Measured on loopback: 1 MB and 256 KB files answered
// 10-30% more often a second (the client spent less per answer), small answers
// unchanged.
inline constexpr int kUnsentLowWater = 16 * 1024;

// Sets an accepted connection's options: no delay for small writes and
// keep-alive probes; on Linux the probes start after 15 s idle, every 15 s, 9
// of them (elsewhere the system's own timings: POSIX names no option for them),
// and on Linux the socket holds at most kUnsentLowWater unsent bytes.
void configureConnection(int fd);

// The system's part of the listener, one body per build (listener_linux.cpp,
// listener_portable.cpp, listener_windows.cpp):
// A TCP socket, close-on-exec and non-blocking: its descriptor, or -errno with
// `*call` naming the call that failed (the socket is closed then).
int openStreamSocket(const char** call);
// The backlog the listener asks for: the most the system takes.
int systemBacklog();

// The backlog for the text of /proc/sys/net/core/somaxconn: its number, 128 when
// the text is no positive decimal number, at most 65535.
int backlogFromSomaxconn(std::string_view text);

}  // namespace pb::http
