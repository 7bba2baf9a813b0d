// POST /action: turns a request from the page into one request file in the
// shared folder for the plugin to pick up.
#pragma once

#include <cstdint>
#include <string>

#include "front/http/response.h"

namespace pb {

struct ActionConfig {
  std::string ipcDir;
  uint16_t port = 0;  // the bound port, for the helper's own origin
};

void handleAction(http::ResponseWriter& w, const http::Request& r, const ActionConfig& config);

}  // namespace pb
