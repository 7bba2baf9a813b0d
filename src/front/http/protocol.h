// The HTTP/1.x protocol of one connection, without any I/O: a driver hands it
// the bytes the client sent and takes what it answers from its output queue.
// It parses heads, refuses bad ones (refusal.h), drops request bodies no
// handler reads (body_drop.h), runs the handler, frames its answer
// (response_writer.h), decides keep-alive (keep_alive.h) and says how the
// connection ends (connection_end.h). Streams (stream.h) are pulled through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "front/http/body_drop.h"
#include "front/http/connection_cap.h"
#include "front/http/connection_end.h"
#include "front/http/input_buffer.h"
#include "front/http/output_queue.h"
#include "front/http/request_parser.h"
#include "front/http/response.h"

namespace pb::http {

// Output held before the protocol stops answering further pipelined requests
// until the driver has sent some of it; a stream's pulls learn whether the
// output is past it (StreamOutput::hasRoom).
inline constexpr uint64_t kOutputHighWater = 256 * 1024;

class ServerProtocol {
 public:
  // `remoteAddr` ("127.0.0.1:54321") and `localPort` are handed to every request.
  ServerProtocol(const Handler& handler, std::string remoteAddr, uint16_t localPort);
  ~ServerProtocol();  // detaches a stream still attached
  ServerProtocol(const ServerProtocol&) = delete;
  ServerProtocol& operator=(const ServerProtocol&) = delete;

  // Input. Room for the next bytes the client sends, or null when no bytes are
  // wanted now (the connection is ending, or answers wait to be sent).
  char* inputSpace(size_t* room);
  bool wantsInput() const;
  void received(size_t n);
  // The client will send nothing more (its end of the stream, or a failure).
  void inputEnded();

  // Serves what the input allows: answers go to output().
  void advance();
  // Whether advance() could do more now, without new input.
  bool hasWork() const;

  OutputQueue& output() { return out_; }
  // How the connection ends once output() is empty; Open while it goes on.
  ConnectionEnd end() const { return end_; }
  // Sending failed: the client has gone, whatever is queued can never go.
  void outputFailed();

  // The driver waits for the client's next bytes: the storage kept for input
  // and output is given back where nothing is held, as an idle connection
  // needs none. Storage is taken again as bytes come and go.
  void releaseStorage();
  // Whether any storage for input or output is held.
  bool holdsStorage() const { return in_.capacity() > 0 || out_.holdsStorage(); }

  // How the connection stands when connections run short (connection_cap.h):
  // Waiting until a head is complete and while nothing is left to send.
  Standing standing() const;
  // Bytes held for a request head not yet complete: the input buffer and what
  // the parser has taken of the head. 0 while not Waiting.
  uint64_t headStorage() const;
  // How many waits for a request head have begun: one at the start, one more
  // with each answer after which the connection goes on.
  uint64_t waitsBegun() const { return waitsBegun_; }

  // Streams. A stream a handler started waits to be attached: the driver gives
  // it the function that wakes this connection from any thread.
  bool streamAwaitsAttach() const { return stream_ && !streamAttached_; }
  void attachStream(std::function<void()> wake);
  // A wake arrived: the stream is pulled at the next advance().
  void streamWoken() { streamWoken_ = true; }

 private:
  enum class Phase {
    Head,       // reading a request head
    Body,       // dropping a request body before its handler runs
    Streaming,  // the answer is a stream
    Done,       // no further request on this connection
  };
  void serveAvailable();
  // What the answer to one request left for the connection.
  struct Answered {
    std::shared_ptr<StreamSource> stream;  // the handler's stream, if it started one
    bool chunked = false;                  // the stream's pieces go as chunks
    bool keepsConnection = false;
    bool broken = false;  // the answer lost its framing: nothing may follow it
  };
  // Runs the handler (or the server's own canned answer) for the head just
  // read and queues its answer.
  Answered runHandler(RequestHead& head, bool bodyDropped);
  // What happens to the connection next: the next request, a stream, or its end.
  void afterAnswer(const RequestHead& head, bool bodyDropped, Answered a);
  void refuse(RequestFault fault);
  bool streamWantsPull() const;
  void pullStream();
  void endStream();
  // An exception escaped a handler or a stream: the answer in progress is dropped.
  void panic(const char* what);
  void finishWith(ConnectionEnd end);

  const Handler& handler_;
  std::string remoteAddr_;
  InputBuffer in_;
  OutputQueue out_;
  Phase phase_ = Phase::Head;
  ConnectionEnd end_ = ConnectionEnd::Open;
  // A head that arrived in parts, or one whose body is being dropped, kept so
  // that its lines are read once; complete heads use the thread's parser.
  std::unique_ptr<RequestParser> partial_;
  BodyDropper body_;
  OutputQueue::Mark answerStart_{};

  std::shared_ptr<StreamSource> stream_;
  uint16_t localPort_;
  uint64_t waitsBegun_ = 1;
  bool inputEnded_ = false;
  bool streamAttached_ = false;
  bool streamChunked_ = false;
  bool streamWoken_ = false;
  bool streamWantsRoom_ = false;  // the last pull held something back for want of room
};

}  // namespace pb::http
