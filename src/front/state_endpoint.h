// The state endpoint: hands the page whatever the plugin last wrote to
// state.json, unparsed, or a fixed "starting" object while there is none.
#pragma once

#include <string>

#include "front/http/response.h"

namespace pb {

// Every method: 200 with the bytes of the state file at `statePath`
// (IPCDIR/state.json), or the 32-byte body {"version":0,"phase":"starting"}
// when it cannot be read (missing, no permission, not a regular file). Cache-Control "no-store" and Content-Type
// "application/json" replace earlier values. A Host that outside DNS could
// point here answers 403 "host not allowed".
void handleState(http::ResponseWriter& w, const http::Request& r, const std::string& statePath);

// The body handleState answers at this moment: the file's bytes, or the
// starting body when it cannot be read.
std::string currentStateBody(const std::string& statePath);

}  // namespace pb
