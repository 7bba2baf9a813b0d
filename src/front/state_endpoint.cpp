#include "front/state_endpoint.h"

namespace pb {

// Provisional until the endpoint work lands.
void handleState(http::ResponseWriter& w, const http::Request&, const std::string&) {
  http::httpError(w, "404 page not found", 404);
}

}  // namespace pb
