// The route table: "/" the page, "/state" (plain or as a live stream) and
// "/action" the endpoints, "/renders/" the plugin's renders, each behind its
// cache wrapper, and all of them behind the Host check that keeps rebound
// names out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "front/http/response.h"
#include "front/state_feed.h"

namespace pb {

struct RouteConfig {
  std::string webRoot;  // the -web text as passed
  std::string ipcDir;
  uint16_t port = 0;  // the bound port
  // What /state streams; made for ipcDir when not given.
  std::shared_ptr<StateFeed> stateFeed;
};

http::Handler buildRoutes(const RouteConfig& config);

}  // namespace pb
