// The tests' HTTP client: connects to the helper on 127.0.0.1, sends raw bytes,
// and reads answers framed the way HTTP/1.1 frames them (Content-Length,
// chunked, to the close; no body after HEAD or for 1xx, 204 and 304). Every
// wait has a timeout, so a test that gets no answer fails instead of hanging.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pb::testing {

// Connects to 127.0.0.1:port; returns the socket or -1. A `receiveWindow` above
// 0 sets the socket's receive buffer before connecting, so that the kernel
// takes little of what the server sends to a client that does not read.
int connectLoopback(int port, int receiveWindow = 0);

// How an answer's body was delimited.
enum class Framing { None, Length, Chunked, ToClose };

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and fields, through the blank line
  std::string body;  // de-chunked
  Framing framing = Framing::None;
};

// The value of the field `name` in `head` (names compared without regard to
// case, the value without surrounding blanks); "" when there is none.
std::string headerValue(std::string_view head, std::string_view name);

enum class Take { Done, NeedMore, Bad };

// Takes one answer to a request with `method` off the front of `in` into `out`.
// `closed`: no more bytes will come, so an answer framed by the close ends with
// `in`. NeedMore leaves `in` as it was; Bad when the bytes are no HTTP answer.
Take takeAnswer(std::string& in, std::string_view method, bool closed, HttpAnswer& out);

// The answers in `in`, all the bytes a connection gave until it closed, to
// requests with `methods` in order; `rest` holds what follows the last whole one.
struct SplitAnswers {
  std::vector<HttpAnswer> answers;
  std::string rest;
};
SplitAnswers splitAnswers(std::string in, const std::vector<std::string>& methods);

// One connection. Each wait for bytes lasts at most `timeoutMs`.
class HttpClient {
 public:
  explicit HttpClient(int port, int timeoutMs = 10000);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();
  // Sends all of `bytes`; false when the connection refuses them.
  bool send(std::string_view bytes);
  // Ends the sending side (the server reads the end of the stream).
  void shutdownWrite();

  // Reads one answer to a request with `method`; nullopt when the connection
  // ends or stalls first, or what comes is no HTTP answer.
  std::optional<HttpAnswer> answer(std::string_view method = "GET");
  // Sends "METHOD TARGET HTTP/1.1" with a Host field and reads its answer.
  std::optional<HttpAnswer> roundTrip(std::string_view method, std::string_view target);
  // Every byte not taken yet and all that comes until the server closes the
  // connection or a wait times out.
  std::string readToClose();
  // Reads until at least `bytes` bytes are waiting (or the connection ends or
  // stalls) and hands them all out.
  std::string readAtLeast(size_t bytes);
  // Waits for bytes once, up to `waitMs`, and keeps what one read gives; false
  // when the server closed the connection or nothing came.
  bool receive(int waitMs);
  // The bytes received and not taken yet, handed out.
  std::string takeReceived();
  // Whether the server closes the connection with nothing more sent (waits up
  // to the timeout).
  bool closedByServer();

 private:
  int fd_;
  int timeoutMs_;
  bool closed_ = false;  // the server has ended the stream
  std::string buf_;
};

// Sends `bytes` on a new connection and reads until the server closes it or
// `seconds` pass in all; returns all it read.
std::string exchange(int port, const std::string& bytes, double seconds = 5);

}  // namespace pb::testing
