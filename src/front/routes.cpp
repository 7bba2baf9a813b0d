#include "front/routes.h"

namespace pb {

// Provisional: every path answers 404 until the router and handlers land.
http::Handler buildRoutes(const RouteConfig&) {
  return [](http::ResponseWriter& w, const http::Request&) { http::httpError(w, "404 page not found", 404); };
}

}  // namespace pb
