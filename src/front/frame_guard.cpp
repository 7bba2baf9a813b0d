/*
 * Wraps a handler so that both framing headers are set before it runs and can start the answer.
 */
#include "front/frame_guard.h"

#include <utility>

namespace pb {

http::Handler framedOnlyBySelf(http::Handler inner) {
  return [inner = std::move(inner)](http::ResponseWriter& w, const http::Request& r) {
    http::Headers& h = w.header();
    h.set("Content-Security-Policy", "frame-ancestors 'self'");
    h.set("X-Frame-Options", "SAMEORIGIN");
    inner(w, r);
  };
}

}  // namespace pb
