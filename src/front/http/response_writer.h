// The server's ResponseWriter: holds the handler's headers until the status is
// sent, buffers the first 2,048 body bytes so that a short answer gets a
// Content-Length, and frames a longer one (chunked for HTTP/1.1, ended by
// closing for HTTP/1.0) into the connection's output queue. Adds Date, a
// sniffed Content-Type and Connection (as keep_alive.h decides). No I/O on the
// connection: bytes, file ranges and files to close all go to the queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "front/http/body_drop.h"
#include "front/http/headers.h"
#include "front/http/keep_alive.h"
#include "front/http/output_queue.h"
#include "front/http/request_parser.h"
#include "front/http/response.h"

namespace pb::http {

inline constexpr size_t kResponseBufferBytes = 2048;

// What the protocol knows of the exchange when the handler starts.
struct ExchangeState {
  const RequestHead& head;
  // Whether the request body was dropped before the handler, and how that
  // went; a body not dropped first belongs to an exchange that closes anyway.
  bool bodyDropped = false;
  BodyDropper::Outcome body = BodyDropper::Outcome::Complete;
  bool closeForced = false;
};

// One at a time per thread: the header storage is the thread's.
class ServerResponse final : public ResponseWriter {
 public:
  ServerResponse(OutputQueue& out, const ExchangeState& exchange);

  Headers& header() override { return wroteHeader_ ? frozenOut_ : headers_; }
  void writeHeader(int status) override;
  bool write(std::string_view bytes) override;
  bool writeBuffer(std::string&& bytes) override;
  bool writeShared(std::shared_ptr<const std::string> bytes) override;
  bool sendFile(int fd, int64_t offset, int64_t count) override;
  void closeFile(int fd) override { out_.closeFile(fd); }
  void stream(std::shared_ptr<StreamSource> source) override;

  // Completes the response once the handler has returned (a stream's body stays open).
  void finish();
  // Whether the connection may carry the next request.
  bool reusable() const;
  // The answer can no longer be framed (a file shorter than promised): nothing may follow it.
  bool broken() const { return broken_; }

  // The stream the handler started, if any (never for HEAD), and how its pieces are framed.
  std::shared_ptr<StreamSource> takeStream() { return std::move(stream_); }
  bool chunking() const { return chunking_; }

 private:
  // Appends the buffered bytes and `extra`, the head first if it is not queued
  // yet. `last` ends a chunked body. With `owned` or `shared` (whose bytes
  // `extra` shows) the buffer itself is queued instead of a copy.
  void flush(std::string_view extra, bool last, std::string* owned = nullptr,
             std::shared_ptr<const std::string>* shared = nullptr);
  // What writeBuffer and writeShared share: `bytes` to be queued whole.
  bool admitWhole(size_t bytes);
  void appendPendingCrlf();
  void appendChunkLine(size_t length);
  void buildHead(std::string_view firstBytes, size_t length);

  OutputQueue& out_;
  const ExchangeState& exchange_;
  const bool isHead_;
  const bool is11_;

  // These live in storage of the serving thread, reused from response to response.
  Headers& headers_;
  Headers& frozenOut_;  // what header() returns once the status is sent
  int status_ = 0;
  bool wroteHeader_ = false;  // the status is fixed
  bool headSent_ = false;     // the head is in the queue
  bool handlerDone_ = false;
  bool chunking_ = false;
  bool broken_ = false;
  bool pendingCrlf_ = false;  // a chunk queued by sendFile still lacks its CRLF
  KeepAliveDecision keepAlive_;
  int64_t contentLength_ = -1;
  int64_t written_ = 0;
  size_t buffered_ = 0;
  std::shared_ptr<StreamSource> stream_;
  std::string& head_;  // the head's text, in storage of the serving thread
  char buf_[kResponseBufferBytes];
};

}  // namespace pb::http
