// The static-file handler: serves the files below a root folder, with folder
// redirects, index.html, listings, content types, conditional and range requests.
#pragma once

#include <string>

#include "front/http/response.h"

namespace pb {

// A handler serving the tree below `root` (the text as given; empty means the
// working directory).
http::Handler staticFiles(std::string root);

}  // namespace pb
