// One client connection: reads requests one after another (pipelined bytes are
// kept for the next one), answers refused ones itself, hands the others to the
// handler, and drops request bodies, since no handler reads them.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "front/http/chunked.h"
#include "front/http/input_buffer.h"
#include "front/http/request_parser.h"
#include "front/http/response.h"

namespace pb::http {

// Serves the connected socket `fd` until the client leaves or the connection
// has to close, then closes `fd`. `remoteAddr` ("127.0.0.1:54321") and
// `localPort` are handed to every request. Never throws.
void serveConnection(int fd, std::string remoteAddr, uint16_t localPort, const Handler& handler);

// Body bytes read and dropped after the handler before the connection is given
// up: a longer body closes it.
inline constexpr uint64_t kMaxDroppedBody = 262144;
// Body bytes an OPTIONS * request may carry.
inline constexpr uint64_t kMaxOptionsBody = 4096;

class Connection {
 public:
  Connection(int fd, std::string remoteAddr, uint16_t localPort, const Handler& handler)
      : fd_(fd), remoteAddr_(std::move(remoteAddr)), localPort_(localPort), handler_(handler) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void run();

  // For the response being written.
  // Sends every byte of the pieces; MSG_MORE when `more`. False once the socket failed.
  bool send(iovec* pieces, int count, bool more = false);
  // Sends `count` bytes of `file` from `offset` with sendfile(2).
  bool sendFileRange(int file, int64_t offset, int64_t count);
  bool broken() const { return broken_; }

  enum class Drain { Complete, LimitHit, Broken };
  // Reads and drops the request body until it ends or `limit` data bytes have
  // gone (LimitHit, even if the body ended with exactly that many).
  Drain drainBody(uint64_t limit);
  bool bodyDone() const { return bodyDone_; }
  // Declared body bytes not yet dropped (0 for a chunked body).
  uint64_t bodyRemaining() const { return remaining_; }
  std::string& headScratch() { return head_; }

 private:
  bool fill();
  bool serveOne(RequestHead& head);
  void answerOptions(class ServerResponse& w);
  // Shuts the write side and waits up to 500 ms for the client to finish, so
  // that closing with unread bytes does not reset the answer away.
  void lingerClose();
  void closeNow();

  int fd_;
  std::string remoteAddr_;
  uint16_t localPort_;
  const Handler& handler_;
  InputBuffer in_;
  std::string head_;  // the response head being built, kept for its capacity
  bool broken_ = false;

  bool chunked_ = false;
  uint64_t remaining_ = 0;
  bool bodyDone_ = true;
  bool bodyBroken_ = false;
  ChunkedDecoder decoder_;
};

}  // namespace pb::http
