// The loopback listening socket: 127.0.0.1 only, close-on-exec, non-blocking,
// address reuse on, the system's maximum backlog.
#pragma once

#include <pagebridge/base/result.h>

#include <cstdint>
#include <string>
#include <string_view>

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

// Takes one waiting connection off the listener, close-on-exec and
// non-blocking: its descriptor, or -errno (-EAGAIN when none waits). `peer`
// receives its address, "IP:PORT".
int acceptConnection(int listenFd, std::string* peer);

// Waits until a connection waits on the listener, at most `millis` ms (-1: no limit).
void awaitConnection(int listenFd, int millis);

// Sets an accepted connection's options: no delay for small writes, and
// keep-alive probes after 15 s idle, every 15 s, 9 of them.
void configureConnection(int fd);

// The backlog for the text of /proc/sys/net/core/somaxconn: its number, 128 when
// the text is no positive decimal number, at most 65535.
int backlogFromSomaxconn(std::string_view text);

}  // namespace pb::http
