// The action endpoint: turns a request from the page into one request file in
// the shared folder for the plugin to pick up.
#pragma once

#include <pagebridge/base/clock.h>

#include <cstdint>
#include <string>

#include "front/http/response.h"

namespace pb {

struct ActionConfig {
  std::string ipcDir;
  uint16_t port = 0;                    // the bound port, for the helper's own origin
  const Clock* clock = &systemClock();  // wall clock of the request ids
};

// POST /action?type=T&k=v...: writes IPCDIR/req-<id>.json holding every query
// key with its first value, "action" set to T, "id" to the request id
// ("<wall-clock ns>-<sequence, 6 digits at least>") and no "type"; logs
// "action T JSON" (T and JSON escaped as outside text, JSON cut to its first
// 1,024 bytes and "…") and answers 202 with no body. The checks, in order
// (the route table has already refused a foreign Host):
//   405 "POST only"           method other than exactly "POST";
//   403 "origin not allowed"  Origin or Sec-Fetch-Site tells of a foreign page;
//   400 "missing type"        first "type" value missing or empty;
//   500 "write failed"        the request file could not be written (logged).
// Only an action past the first three checks takes a sequence number.
void handleAction(http::ResponseWriter& w, const http::Request& r, const ActionConfig& config);

}  // namespace pb
