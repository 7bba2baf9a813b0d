// The server's ResponseWriter: holds the handler's headers until the status is
// sent, buffers the first 2,048 body bytes so that a short answer gets a
// Content-Length, and frames a longer one (chunked for HTTP/1.1, ended by
// closing for HTTP/1.0). Adds Date, a sniffed Content-Type and Connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "front/http/headers.h"
#include "front/http/request_parser.h"
#include "front/http/response.h"

namespace pb::http {

class Connection;

inline constexpr size_t kResponseBufferBytes = 2048;

// One at a time per thread: the header storage is the thread's.
class ServerResponse final : public ResponseWriter {
 public:
  ServerResponse(Connection& conn, const RequestHead& head);

  Headers& header() override { return wroteHeader_ ? frozenOut_ : headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  bool sendFile(int fd, int64_t offset, int64_t count) override;
  void stream(std::shared_ptr<StreamSource> source) override;

  // Completes the response once the handler has returned.
  void finish();
  // Whether the connection may carry the next request.
  bool reusable() const;
  // The connection closes after this response.
  void closeAfterReply() { closeAfterReply_ = true; }
  // The request body was too long to drop: "Connection: close", and the
  // connection lingers before it closes.
  void requestTooLarge();
  bool requestBodyLimitHit() const { return requestTooLarge_; }

 private:
  // Sends the buffered bytes and `extra`, the head first if it has not gone out.
  // `last` ends a chunked body; `more` keeps the bytes for the next send.
  bool flush(std::string_view extra, bool last, bool more);
  void buildHead(std::string_view firstBytes, size_t length);

  Connection& conn_;
  const RequestHead& req_;
  const bool isHead_;
  const bool is11_;

  // Both live in storage of the serving thread, reused from response to response.
  Headers& headers_;
  Headers& frozenOut_;  // what header() returns once the status is sent
  int status_ = 0;
  bool wroteHeader_ = false;  // the status is fixed
  bool headSent_ = false;     // the head is on its way
  bool handlerDone_ = false;
  bool chunking_ = false;
  bool streaming_ = false;  // the connection writes the rest of the body
  bool closeAfterReply_ = false;
  bool requestTooLarge_ = false;
  bool pendingCrlf_ = false;  // a chunk sent by sendFile still lacks its CRLF
  int64_t contentLength_ = -1;
  int64_t written_ = 0;
  size_t buffered_ = 0;
  char buf_[kResponseBufferBytes];
};

}  // namespace pb::http
