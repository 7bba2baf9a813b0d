// The loopback listening socket: 127.0.0.1 only, close-on-exec, non-blocking,
// address reuse on, the system's maximum backlog.
#pragma once

#include <cstdint>

#include "process/result.h"

namespace pb::http {

struct Listener {
  int fd = -1;
  uint16_t port = 0;  // the port actually bound (differs from the request for port 0)
};

// Errors read "listen tcp 127.0.0.1:PORT: bind: address already in use" and, for a
// port outside 0..65535 (checked before any socket exists), "listen tcp: address
// PORT: invalid port".
Result<Listener> listenLoopback(int64_t port);

}  // namespace pb::http
