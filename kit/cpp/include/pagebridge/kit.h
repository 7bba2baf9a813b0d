// The pagebridge plugin kit: everything a C++ plugin needs to start the helper,
// keep it alive, publish state and renders, and take the page's actions.
//
//   #include <pagebridge/kit.h>      // and link pagebridge::kit
//
//   pb::kit::BridgeOptions o;
//   o.helperPath = "/path/to/pagebridge";
//   o.webDir = "/path/to/page";
//   auto bridge = pb::kit::Bridge::start(o);
//   if (!bridge) { /* bridge.error().message says why */ }
//   std::string url = bridge.value()->url();
#pragma once

#include <pagebridge/alive_watch.h>
#include <pagebridge/bridge.h>
#include <pagebridge/clock.h>
#include <pagebridge/contract.h>
#include <pagebridge/flat_json.h>
#include <pagebridge/folder_lock.h>
#include <pagebridge/heartbeat.h>
#include <pagebridge/helper_launch.h>
#include <pagebridge/helper_log.h>
#include <pagebridge/render_store.h>
#include <pagebridge/request_queue.h>
#include <pagebridge/request_watch.h>
#include <pagebridge/result.h>
