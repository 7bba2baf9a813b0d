/*
 * Tells whether a request asks for the live event stream, and answers such a request with a body
 * drawn from a shared StateFeed. handleStateStream sends the headers first, then hands the writer
 * a new StateStream. From there attach subscribes the wake callback to the feed, pull moves news
 * into the output by way of the stream's own cursor, and detach ends the subscription.
 */
#include "front/state_stream.h"

#include <string_view>

#include "front/http/token.h"

namespace pb {
namespace {

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ): zero when only zeros follow.
bool isZeroQ(std::string_view q) {
  if (q.empty() || q[0] != '0') return false;
  q.remove_prefix(1);
  if (q.empty()) return true;
  if (q[0] != '.') return false;
  // The search starts after the dot, so "0." and "0.000" count as zero while "0.5" does not.
  return q.find_first_not_of('0', 1) == std::string_view::npos;
}

// One media range of Accept, "type/subtype *( OWS ; OWS param )".
bool namesEventStream(std::string_view range) {
  size_t semi = range.find(';');
  if (!http::equalFold(http::trimOws(range.substr(0, semi)), "text/event-stream")) return false;
  // Each turn drops the text up to the next semicolon and tests one parameter. "text/event-stream;
  // Q=0.0" is refused, while q=0.001 or any other parameter passes.
  while (semi != std::string_view::npos) {
    range.remove_prefix(semi + 1);
    semi = range.find(';');
    std::string_view param = http::trimOws(range.substr(0, semi));
    if (param.size() >= 2 && http::lowerAscii(param[0]) == 'q' && param[1] == '=' &&
        isZeroQ(param.substr(2))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool wantsEventStream(const http::Request& r) {
  if (r.method != "GET") return false;
  for (std::string_view value : r.headers.values("Accept")) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      if (namesEventStream(value.substr(0, comma))) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool StateStream::pull(http::StreamOutput& out) {
  feed_->appendNews(cursor_, out);
  return true;
}

void StateStream::attach(std::function<void()> wake) {
  subscription_ = feed_->subscribe(wake);
  // The state may already be there: the first events go at once.
  wake();
}

void StateStream::detach() {
  // Without a subscription, as on a second detach, this does nothing.
  if (subscription_) feed_->unsubscribe(subscription_);
  subscription_.reset();
}

void handleStateStream(http::ResponseWriter& w, const http::Request& /*r*/,
                       const std::shared_ptr<StateFeed>& feed) {
  http::Headers& h = w.header();
  h.set("Cache-Control", "no-store");
  h.set("Content-Type", "text/event-stream");
  w.writeHeader(200);
  w.stream(std::make_shared<StateStream>(feed));
}

}  // namespace pb
