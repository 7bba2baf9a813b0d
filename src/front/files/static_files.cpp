#include "front/files/static_files.h"

namespace pb {

// Provisional until the static-file work lands.
http::Handler staticFiles(std::string) {
  return [](http::ResponseWriter& w, const http::Request&) { http::httpError(w, "404 page not found", 404); };
}

}  // namespace pb
