#include "front/action_endpoint.h"

namespace pb {

// Provisional until the endpoint work lands.
void handleAction(http::ResponseWriter& w, const http::Request&, const ActionConfig&) {
  http::httpError(w, "404 page not found", 404);
}

}  // namespace pb
