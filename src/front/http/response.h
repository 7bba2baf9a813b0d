// What a handler writes to: headers, a status, then body bytes. The server frames
// the response (Content-Length or chunked, Date, Connection) around what the
// handler writes (response_writer.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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
  // Appends body bytes whose buffer the response takes over instead of copying
  // them, so that a large body is held once while it goes out.
  virtual bool writeBuffer(std::string&& bytes) = 0;
  // Appends body bytes that stay unchanged and may be shared with other
  // answers: they go out from where they are, without a copy, when that is cheaper.
  virtual bool writeShared(std::shared_ptr<const std::string> bytes) = 0;
  // Appends `count` bytes of the open file `fd` from `offset`: a few kilobytes are
  // read and leave with the head, more go without passing through user space
  // where the connection allows it, after the handler has returned. The file
  // must stay open until it is handed to closeFile. False on failure (the file
  // holds fewer bytes, the client has gone).
  virtual bool sendFile(int fd, int64_t offset, int64_t count) = 0;
  // Hands the open file `fd` over: it is closed once the answer no longer needs
  // it. Every file given to sendFile comes back this way, never by close(2).
  virtual void closeFile(int fd) = 0;
  // Makes the rest of the body a stream (stream.h): called after the headers are
  // set (status 200 unless writeHeader said otherwise); the handler then returns.
  virtual void stream(std::shared_ptr<StreamSource> source) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The common error form: Content-Length removed, Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff" set, the
// status sent, then the message and a newline as the body. Other headers stay.
void httpError(ResponseWriter& w, std::string_view message, int status);

}  // namespace pb::http
