// The portable driver's accepting side (PAGEBRIDGE_IO=asio): takes over the
// listening socket the program opened and spreads its connections over one
// Asio loop per processor (asio_loop.h), with the same accept back-off, cap on
// connections and log lines as the epoll driver's server (server.h).
#pragma once

#include <pagebridge/base/result.h>

#include <memory>

#include "front/http/response.h"
#include "front/http/shared_cap.h"

namespace pb::http {

// Serves forever on the listening socket `listenFd`, with `cap` bounding the
// connections open at once across all loops: room is made before each one is
// taken. Returns only when accepting fails for a reason other than a temporary one.
Status serveWithAsio(int listenFd, std::shared_ptr<const Handler> handler, size_t loops, SharedCap& cap);

}  // namespace pb::http
