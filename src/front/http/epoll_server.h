// The hand-made driver's accepting side (Linux only): accepts connections on
// the listening socket and hands each in turn to one of a few epoll loops
// (event_loop.h), with the accept back-off, cap on connections and log lines
// that the Asio driver's accepting side (asio_server.h) keeps too.
#pragma once

#include <pagebridge/base/result.h>

#include <cstddef>
#include <memory>

#include "front/http/response.h"
#include "front/http/shared_cap.h"
#include "front/http/submitter.h"

namespace pb::http {

// Serves forever on the non-blocking listening socket `listenFd` with `loops`
// epoll loops, each with `io`'s submitter (the ring falls back to plain calls
// where the kernel offers none). Returns only when accepting fails for a reason
// other than a temporary one.
Status serveWithEventLoops(int listenFd, std::shared_ptr<const Handler> handler, IoMode io, size_t loops,
                           SharedCap& cap);

}  // namespace pb::http
