// A response body that the server writes as it becomes available, long after
// the handler has returned: the handler sets the headers, then hands the server
// a StreamSource through ResponseWriter::stream. The server frames the bytes
// (chunked for HTTP/1.1, ended by closing for HTTP/1.0) and asks the source for
// more whenever the source says it has some.
#pragma once

#include <functional>
#include <string>

namespace pb::http {

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Called on the connection's loop thread: appends the next body bytes to
  // `out` (possibly none). Returning false ends the body.
  virtual bool pull(std::string& out) = 0;
  // Called once when the server takes the stream. `wake` may be called from any
  // thread to make the server call pull soon.
  virtual void attach(std::function<void()> wake) = 0;
  // Called once when the client has gone or the body ended; wake must not be
  // called after this returns.
  virtual void detach() = 0;
};

}  // namespace pb::http
