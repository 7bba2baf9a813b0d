// GET /state: hands the page whatever the plugin last wrote to state.json.
#pragma once

#include <string>

#include "front/http/response.h"

namespace pb {

void handleState(http::ResponseWriter& w, const http::Request& r, const std::string& ipcDir);

}  // namespace pb
