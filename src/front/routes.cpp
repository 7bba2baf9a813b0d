/*
 * Builds the one handler that answers all requests. A request passes the host check first, then
 * the router, then the wrappers of its route from the outside in. The page, the state and the
 * renders share one HeldFiles, and all live streams share one StateFeed; the handlers keep both
 * alive through shared pointers.
 */
#include "front/routes.h"

#include <pagebridge/base/path.h>
#include <pagebridge/contract.h>

#include <memory>

#include "front/action_endpoint.h"
#include "front/cache_wrappers.h"
#include "front/files/held_files.h"
#include "front/files/static_files.h"
#include "front/frame_guard.h"
#include "front/http/router.h"
#include "front/request_guard.h"
#include "front/state_endpoint.h"
#include "front/state_stream.h"

namespace pb {

http::Handler buildRoutes(const RouteConfig& config) {
  auto router = std::make_shared<http::Router>();
  // Shared by every loop thread; null where the system has no synchronous change watch.
  std::shared_ptr<HeldFiles> held = HeldFiles::create();
  router->handle("/", framedOnlyBySelf(noCache(staticFiles(config.webRoot, held))));
  std::shared_ptr<StateFeed> feed =
      config.stateFeed ? config.stateFeed : StateFeed::forSharedFolder(config.ipcDir);
  // The lambda owns its path and pointers, since `config` is only borrowed for this call while
  // requests come later.
  router->handle("/state", [statePath = joinPath(config.ipcDir, kStateFile), feed, held](
                               http::ResponseWriter& w, const http::Request& r) {
    if (wantsEventStream(r)) {
      handleStateStream(w, r, feed);
    } else {
      handleState(w, r, statePath, held.get());
    }
  });
  router->handle("/action",
                 [action = ActionConfig{config.ipcDir, config.port}](
                     http::ResponseWriter& w, const http::Request& r) { handleAction(w, r, action); });
  // Renders come from the plugin, not the page: served as sandboxed documents of no origin.
  router->handle(
      "/renders/",
      sandboxed(stripPrefix("/renders/", cacheForever(sharedStaticFiles(config.ipcDir, kRendersDir, held)))));
  // No route can be added through this pointer once it is const. The handler takes over the local
  // reference, so the table lives as long as the handler does.
  return refuseForeignHosts([router = std::shared_ptr<const http::Router>(std::move(router))](
                                http::ResponseWriter& w, const http::Request& r) { router->serve(w, r); });
}

}  // namespace pb
