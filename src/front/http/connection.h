// One client connection: reads requests one after another (pipelined bytes are
// kept for the next one), answers refused ones itself, hands the others to the
// handler, and drops request bodies, since no handler reads them. It runs either
// on a thread of its own over a blocking socket (run) or, over a non-blocking
// socket, step by step from an event loop (resume).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "front/http/chunked.h"
#include "front/http/input_buffer.h"
#include "front/http/request_parser.h"
#include "front/http/response.h"
#include "front/http/stream.h"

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
// Output one loop round gathers before the rest of the round writes directly:
// room for a full round of small files.
inline constexpr size_t kMaxBatchBytes = 1 << 20;

class Connection;

// The output of the connections that one event-loop round serves: each
// connection's bytes lie together in `bytes`, and the loop sends them all at
// the end of the round, in one system call where it can.
struct OutputBatch {
  std::string bytes;
  std::vector<Connection*> conns;  // those with bytes here, in the order they wrote
};

class Connection {
 public:
  Connection(int fd, std::string remoteAddr, uint16_t localPort, const Handler& handler)
      : fd_(fd), remoteAddr_(std::move(remoteAddr)), localPort_(localPort), handler_(handler) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the blocking socket until the connection ends.
  void run();

  // What an event-driven connection waits for after a step.
  enum class Step {
    Wait,     // more input or room to write: call resume on the next readiness event
    Close,    // done: delete the connection, which closes the socket
    Blocking  // a request with a body, or one refused: serve the rest with run() on a thread of its own
  };
  // Marks the socket as non-blocking: writes that would block are queued and
  // sent by later calls to resume.
  void useEvents() { events_ = true; }
  // Does all that can be done without blocking after readiness `events` (epoll bits).
  // With a batch, output that fits is left in it for the loop to send.
  Step resume(uint32_t events, OutputBatch* batch = nullptr);

  // For a loop that receives for many connections at once: note the readiness,
  // ask for room (null when no receive is due), hand over the receive's result
  // (bytes, 0 at the peer's end, or -errno), then resume with no new events.
  void noteEvents(uint32_t events);
  char* receiveSpace(size_t* room);
  void received(int result, size_t room);

  // This connection's bytes in the batch (none: false).
  bool batchedOutput(const char** at, size_t* length) const;
  // The result of sending them (bytes sent or -errno): what did not go is queued.
  void batchSent(int result);
  // Sends them with an ordinary send instead, queueing what the socket does not take.
  void sendBatchedDirectly();
  // After the round's output went: the connection is finished and may be deleted.
  bool doneAfterBatch() const { return broken_ || (closeWhenSent_ && pendingFirst_ == pending_.size()); }
  void closeAfterBatch() { closeWhenSent_ = true; }
  bool inBatch() const { return listedIn_ != nullptr; }
  // Forgets this connection's bytes in the batch, if any, and its place there:
  // after they went, or when it leaves the loop (with none left, see serveBuffered).
  void leaveBatch() { listedIn_ = nullptr; batchLength_ = 0; }
  // Turns an event-driven connection back into a blocking one, for run().
  bool makeBlocking();

  // For the response being written.
  // Sends every byte of the pieces; MSG_MORE when `more`. False once the socket failed.
  bool send(iovec* pieces, int count, bool more = false);
  // Sends `count` bytes of `file` from `offset` with sendfile(2).
  bool sendFileRange(int file, int64_t offset, int64_t count);
  bool broken() const { return broken_; }
  int fd() const { return fd_; }

  enum class Drain { Complete, LimitHit, Broken };
  // Reads and drops the request body until it ends or `limit` data bytes have
  // gone (LimitHit, even if the body ended with exactly that many).
  Drain drainBody(uint64_t limit);
  bool bodyDone() const { return bodyDone_; }
  // Declared body bytes not yet dropped (0 for a chunked body).
  uint64_t bodyRemaining() const { return remaining_; }
  std::string& headScratch() { return head_; }
  // The response's body is `source`: once the request is done the connection
  // moves to a thread of its own that writes what the source gives (as chunks
  // when `chunked`) until it ends or the client goes.
  void streamBody(std::shared_ptr<StreamSource> source, bool chunked) {
    stream_ = std::move(source);
    streamChunked_ = chunked;
  }

 private:
  // Output that could not be written at once: bytes, or a range of a file kept
  // open by a descriptor of its own.
  struct Pending {
    std::string bytes;
    size_t sent = 0;
    int file = -1;
    int64_t offset = 0;
    int64_t count = 0;
  };
  void queueBytes(const iovec* pieces, size_t count);
  // Writes now, queueing what the socket does not take.
  bool sendNow(iovec* pieces, int count, bool more);
  // Sends this connection's batched bytes now, ahead of output that cannot be batched.
  bool sendBatchedNow(bool more);
  bool queueFile(int file, int64_t offset, int64_t count);
  // Writes queued output until it is all gone (true) or the socket is full
  // (true, output left) or broken (false).
  bool flushPending();
  void dropPending();
  // Serves the requests already read; stops at a request the loop cannot serve.
  Step serveBuffered();
  bool fill();
  bool serveOne(RequestHead& head);
  void answerOptions(class ServerResponse& w);
  // Shuts the write side and waits up to 500 ms for the client to finish, so
  // that closing with unread bytes does not reset the answer away.
  void lingerClose();
  void closeNow();
  // Runs the stream on the blocking socket until it ends.
  void serveStream();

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

  bool events_ = false;
  bool readDrained_ = false;    // the last read emptied the socket; wait for the next event
  bool peerHungUp_ = false;  // EPOLLRDHUP/HUP/ERR seen
  bool closeWhenSent_ = false;  // close once the queued output is written
  bool peerEnded_ = false;      // a receive made by the loop found the end or an error
  OutputBatch* batching_ = nullptr;  // during a resume by a batching loop
  OutputBatch* listedIn_ = nullptr;  // the batch whose `conns` holds this connection
  size_t batchAt_ = 0;               // this connection's bytes in listedIn_->bytes
  size_t batchLength_ = 0;
  std::vector<Pending> pending_;
  size_t pendingFirst_ = 0;
  // A request head that arrived in parts, kept so that its lines are read once.
  std::unique_ptr<RequestParser> partial_;
  std::shared_ptr<StreamSource> stream_;
  bool streamChunked_ = false;
};

}  // namespace pb::http
