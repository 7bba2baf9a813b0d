// The live form of /state: a browser's EventSource asks for it with
// "Accept: text/event-stream" and gets the plugin's state and liveness pushed
// as they change (state_feed.h), as numbered "state" and "plugin" events.
#pragma once

#include <memory>

#include "front/http/request.h"
#include "front/http/response.h"
#include "front/http/stream.h"
#include "front/state_feed.h"

namespace pb {

// A GET whose Accept names text/event-stream (any case, with any parameters,
// unless its q is 0).
bool wantsEventStream(const http::Request& r);

// One open stream: the feed's news for one client, numbered from 1.
class StateStream final : public http::StreamSource {
 public:
  explicit StateStream(std::shared_ptr<StateFeed> feed) : feed_(std::move(feed)) {}
  bool pull(http::StreamOutput& out) override;
  void attach(std::function<void()> wake) override;
  void detach() override;

 private:
  std::shared_ptr<StateFeed> feed_;
  std::shared_ptr<StateFeed::Subscription> subscription_;
  StateFeed::Cursor cursor_;  // touched by pull only, on the server's loop thread
};

// 200 with Content-Type "text/event-stream" and Cache-Control "no-store", and
// the stream as the body.
void handleStateStream(http::ResponseWriter& w, const http::Request& r,
                       const std::shared_ptr<StateFeed>& feed);

}  // namespace pb
