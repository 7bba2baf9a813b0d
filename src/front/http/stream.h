// An answer that stays open: the body comes from a source, piece by piece, for as
// long as the source has more, rather than from the handler that started it.
#pragma once

#include <functional>
#include <string>

namespace pb::http {

// The server frames a stream like any long body (chunked for HTTP/1.1, ended by
// closing for HTTP/1.0), keeps the connection in its event loop, and asks the
// source for more bytes whenever it has been woken and the connection's output
// has room. A HEAD request gets the head only and the source is never attached.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Called on the connection's loop thread: once right after attach, then after
  // each wake once the connection's output has room. Appends the next body
  // bytes to `out` (may append nothing). Returns false when the stream is over:
  // the connection then ends after its output.
  virtual bool pull(std::string& out) = 0;
  // Called once, on the loop thread, when the stream is attached: `wake` may be
  // called from any thread, any number of times, to make the loop call pull()
  // soon.
  virtual void attach(std::function<void()> wake) = 0;
  // Called once on the loop thread when the stream leaves its connection (the
  // client has gone, pull() returned false, or the connection failed); `wake`
  // must no longer be used after it. Never called without attach().
  virtual void detach() = 0;
};

}  // namespace pb::http
