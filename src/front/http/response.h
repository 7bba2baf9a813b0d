// What a handler writes to: headers, a status, then body bytes. The server frames
// the response (Content-Length or chunked, Date, Connection) around what the
// handler writes; see server.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "front/http/headers.h"
#include "front/http/request.h"
#include "front/http/stream.h"

namespace pb::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The headers to send; changes after writeHeader (or the first write) have no effect.
  virtual Headers& header() = 0;
  // Sends the status (once; later calls are ignored). write() without it sends 200.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes. Returns false once the client has gone; the handler may stop.
  virtual bool write(std::string_view bytes) = 0;
  // Appends `count` bytes of the open file `fd` from `offset`: a few kilobytes are
  // read and leave with the head in one send, more go without passing through user
  // space where the connection allows it. Returns false on failure.
  virtual bool sendFile(int fd, int64_t offset, int64_t count) = 0;
  // Hands the body over to `source`: the status (200 unless sent) and headers
  // go now, then whatever the source gives, for as long as it gives and the
  // client stays. The handler writes nothing after this. A writer that cannot
  // stream sends the status and ends the body (this default).
  virtual void stream(std::shared_ptr<StreamSource> source);
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The common error form: Content-Length removed, Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff" set, the
// status sent, then the message and a newline as the body. Other headers stay.
void httpError(ResponseWriter& w, std::string_view message, int status);

}  // namespace pb::http
