// The HTTP server on a real socket: exact bytes of refused requests, framing,
// keep-alive, pipelining, routing redirects, OPTIONS *, curl as a client, and
// the linger after a refusal, and the back-off after accept failures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/reliability_support.h"
#include "front/http/body_drop.h"
#include "front/http/connection_end.h"
#include "front/http/request_parser.h"
#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

// The date differs on each run, so it is masked to let answers be compared byte for byte. The
// pattern demands the fixed-width GMT form: "Date: Fri, 1 Jan 2100 ..." with a one-digit day does
// not match, stays in the text and fails the comparison. A malformed date is therefore caught too.
std::string withoutDates(const std::string& text) {
  static const std::regex date(
      "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  return std::regex_replace(text, date, "Date: <date>\r\n");
}

// One answer as the cases below spell it: the head with its date masked, then
// "<chunked>" or "<to close>" before a body so framed; "" when none came whole.
std::string answerText(HttpClient& c, const std::string& method = "GET") {
  // The method has to be that of the request being answered, since an answer to HEAD has no body
  // whatever its head says.
  const std::optional<HttpAnswer> a = c.answer(method);
  if (!a) return "";
  // A body framed by length gets no mark because its Content-Length already stands in the compared
  // head. The mark makes a body that runs to the close differ from one that came in chunks, even
  // when the bytes are equal.
  const char* mark = a->framing == Framing::Chunked   ? "<chunked>"
                     : a->framing == Framing::ToClose ? "<to close>"
                                                      : "";
  return withoutDates(a->head) + mark + a->body;
}

constexpr int kWaitMs = 5000;

// The end of the head in refusals of unparsable requests, blank line included, so the body text
// follows it directly. There is no Date to mask and no Content-Length: the body ends where the
// connection does.
const std::string kPlain = "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Compares the raw bytes up to the close, so an extra header, a second answer or a stray byte
// after the body fails the case. In the last case the client stops inside the head, and the helper
// must close without answering.
TEST(HttpWire, RefusedRequestsGetExactAnswers) {
  RunningHelper h;
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  } cases[] = {
      {"missing host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\n" + kPlain +
           "400 Bad Request: missing required Host header"},
      {"malformed host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header\r\n" + kPlain +
           "400 Bad Request: malformed Host header"},
      {"bad header name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name\r\n" + kPlain + "400 Bad Request: invalid header name"},
      {"bad header value", std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\x01\r\n\r\n"),
       "HTTP/1.1 400 Bad Request: invalid header value\r\n" + kPlain +
           "400 Bad Request: invalid header value"},
      {"version 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n" + kPlain +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"bad request line", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n" + kPlain + "400 Bad Request"},
      {"bad method", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + kPlain + "400 Bad Request"},
      {"bad version", "GET / HTTP/1.x\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + kPlain + "400 Bad Request"},
      {"absolute target", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + kPlain + "400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + kPlain + "400 Bad Request"},
      {"no colon", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + kPlain + "400 Bad Request"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + kPlain + "400 Bad Request"},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + kPlain + "400 Bad Request"},
      {"text length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ten\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n" + kPlain + "400 Bad Request"},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request\r\n" + kPlain + "400 Bad Request"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n" + kPlain + "Unsupported transfer encoding"},
      {"head too large", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1048576 + 4096, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n" + kPlain + "431 Request Header Fields Too Large"},
      {"left mid-request", "GET / HTTP/1.1\r\nHost: a\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(h.port);
    ASSERT_TRUE(client.connected());
    // Sending runs beside reading because the oversized head is more than a mebibyte: the refusal
    // can come while the client is still sending, and neither side should wait on the other.
    // Ending the write side afterwards is what tells the helper, in the "left mid-request" case,
    // that the head will never be finished.
    std::thread writer([&] {
      client.send(c.request);
      client.shutdownWrite();
    });
    std::string got = client.readToClose();
    // The thread uses the client and the case by reference, so it must end before either goes out
    // of scope.
    writer.join();
    EXPECT_EQ(got, c.want);
  }
}

const std::string kRedirectHead =
    "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /renders/\r\n"
    "Date: <date>\r\nContent-Length: 44\r\n\r\n";
// These are the 44 bytes that kRedirectHead announces: 9 for the opening of the tag, 9 for the
// path, 2 to close the tag, 17 for the text, 4 for the end tag, the full stop and two newlines. A
// change to either constant needs the other changed with it.
const std::string kRedirectBody = "<a href=\"/renders/\">Moved Permanently</a>.\n\n";
// A page that does not exist; it may not be framed by other sites either.
const std::string k404 =
    "HTTP/1.1 404 Not Found\r\nCache-Control: no-cache\r\nContent-Security-Policy: frame-ancestors "
    "'self'\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
    "nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n"
    "Date: <date>\r\nContent-Length: 19\r\n\r\n404 page not found\n";

// One client serves the whole test, so the steps depend on their order: a body byte too many or
// too few in one answer would spoil the reading of the next. GET * comes last because it ends the
// connection.
TEST(HttpWire, KeepsConnectionsAndPipelines) {
  RunningHelper h;
  HttpClient c(h.port, kWaitMs);
  ASSERT_TRUE(c.connected());
  // One after another on the same connection.
  c.send("GET /renders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answerText(c), kRedirectHead + kRedirectBody);
  c.send("HEAD /renders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The redirect for HEAD leaves out Content-Length as well as the body, unlike the GET before it.
  EXPECT_EQ(
      answerText(c, "HEAD"),
      "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /renders/\r\n"
      "Date: <date>\r\n\r\n");
  c.send("OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answerText(c), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  // Three at once, with a dropped body in between, answered in order.
  c.send(
      "GET //state?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "POST /renders HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
      "GET /renders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The doubled slash is cleaned away and the query kept. The target "/state?x=1" has 10
  // characters against the 9 of "/renders/", hence a length of 45 instead of 44.
  EXPECT_EQ(
      answerText(c),
      "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /state?x=1\r\n"
      "Date: <date>\r\nContent-Length: 45\r\n\r\n<a href=\"/state?x=1\">Moved Permanently</a>.\n\n");
  // A redirect of a POST has no HTML body and so no Content-Type.
  EXPECT_EQ(
      answerText(c),
      "HTTP/1.1 301 Moved Permanently\r\nLocation: /renders/\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  // This answer shows that exactly the five bytes of "hello" were dropped: with any left over, the
  // next request line would start with them and be refused.
  EXPECT_EQ(answerText(c), kRedirectHead + kRedirectBody);
  // GET * is refused and ends the connection.
  c.send("GET * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answerText(c),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(c.closedByServer());
}

// The same long redirect is asked for with both versions, then a short one with HTTP/1.0, to show
// that keep-alive on 1.0 depends on whether the body's length is announced.
TEST(HttpWire, LongBodiesChunkedFor11AndCloseDelimitedFor10) {
  RunningHelper h;
  // A redirect echoes its target, so a long query makes a long body.
  const std::string query(3000, 'q');
  const std::string body = "<a href=\"/renders/?" + query + "\">Moved Permanently</a>.\n\n";
  // Stops before the framing header and the blank line, so that each version can add its own
  // ending.
  const std::string head11 =
      "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /renders/?" +
      query + "\r\nDate: <date>\r\n";
  HttpClient c11(h.port, kWaitMs);
  c11.send("GET /renders?" + query +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /renders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answerText(c11), head11 + "Transfer-Encoding: chunked\r\n\r\n<chunked>" + body);
  // The second pipelined request is answered only if the chunked body was properly ended and the
  // connection kept.
  EXPECT_EQ(answerText(c11), kRedirectHead + kRedirectBody);

  HttpClient c10(h.port, kWaitMs);
  // Keep-alive is asked for but not granted: HTTP/1.0 has no chunks, so only the close can mark
  // the end of this body. The expected head has no Connection line.
  c10.send("GET /renders?" + query + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string head10 = head11;
  head10.replace(0, 8, "HTTP/1.0");
  EXPECT_EQ(answerText(c10), head10 + "\r\n<to close>" + body);

  HttpClient short10(h.port, kWaitMs);
  // The first body is short enough to carry a length, so keep-alive is granted here and confirmed
  // in the head. The second request does not ask for it, and the connection closes after its
  // answer.
  short10.send("GET /renders HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n");
  std::string redirect10 = kRedirectHead;
  redirect10.replace(0, 8, "HTTP/1.0");
  // The head ends in two line breaks. Inserting two bytes before its end puts the new line after
  // Content-Length and before the blank line.
  redirect10.insert(redirect10.size() - 2, "Connection: keep-alive\r\n");
  EXPECT_EQ(answerText(short10), redirect10 + kRedirectBody);
  std::string notFound10 = k404;
  notFound10.replace(0, 8, "HTTP/1.0");
  EXPECT_EQ(answerText(short10), notFound10);
  EXPECT_TRUE(short10.closedByServer());
}

// Pins the size at which framing changes: a state of 2,048 bytes is sent with its length, one of
// 2,049 in chunks. The bodies are plain spaces, so this also shows that the state is passed on
// without being checked as JSON.
TEST(HttpWire, EndpointAnswersFramedByLength) {
  RunningHelper h;
  const std::string stateHead =
      "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: application/json\r\nDate: <date>\r\n";
  const std::string getState = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  HttpClient c(h.port, kWaitMs);
  writeFile(h.ipc / "state.json", std::string(2048, ' '));
  c.send(getState);
  EXPECT_EQ(answerText(c), stateHead + "Content-Length: 2048\r\n\r\n" + std::string(2048, ' '));
  writeFile(h.ipc / "state.json", std::string(2049, ' '));
  c.send(getState);
  EXPECT_EQ(answerText(c),
            stateHead + "Transfer-Encoding: chunked\r\n\r\n<chunked>" + std::string(2049, ' '));
  c.send("HEAD /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The head for HEAD names neither a length nor a coding, though a GET of the same state would be
  // chunked.
  EXPECT_EQ(answerText(c, "HEAD"), stateHead + "\r\n");
  // The escape %61 is the letter "a", so the path is matched after decoding. As HTTP/1.0 on a
  // connection used for 1.1 until now, this request also ends it, which is why the action below
  // needs a new client.
  c.send("GET /st%61te HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string head10 = stateHead;
  head10.replace(0, 8, "HTTP/1.0");
  EXPECT_EQ(answerText(c), head10 + "\r\n<to close>" + std::string(2049, ' '));

  HttpClient action(h.port, kWaitMs);
  action.send("POST /action?type=ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answerText(action), "HTTP/1.1 202 Accepted\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpWire, ExpectationsAndLargeBodies) {
  RunningHelper h;
  HttpClient teapot(h.port, kWaitMs);
  teapot.send("GET /x HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\n\r\n");
  EXPECT_EQ(
      answerText(teapot),
      "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(teapot.closedByServer());

  HttpClient cont(h.port, kWaitMs);
  // The ten bytes of body are never sent, as a client waiting for the go-ahead would do. The
  // helper answers without asking for them, and has to close: it cannot know whether the next
  // bytes would be that body or a new request.
  cont.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  std::string notFoundClose = k404;
  // The search finds the line break ending the last header. Two bytes further is the start of the
  // blank line, so the added header becomes the last one.
  notFoundClose.insert(notFoundClose.find("\r\n\r\n") + 2, "Connection: close\r\n");
  EXPECT_EQ(answerText(cont), notFoundClose);
  EXPECT_TRUE(cont.closedByServer());

  HttpClient big(h.port, kWaitMs);
  // Only 1,000 of the promised 300,000 bytes are sent. The answer must come without waiting for
  // the remaining 299,000.
  big.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300000\r\n\r\n" + std::string(1000, 'b'));
  EXPECT_EQ(answerText(big), notFoundClose);
  EXPECT_TRUE(big.closedByServer());
}

// A body the server drops is limited the same way whatever frames it: one of
// up to kMaxDroppedBody bytes keeps the connection, one byte more closes it.
TEST(HttpWire, BodyLimitIsTheSameForBothFramings) {
  RunningHelper h;
  std::string notFoundClose = k404;
  notFoundClose.insert(notFoundClose.find("\r\n\r\n") + 2, "Connection: close\r\n");
  struct Case {
    size_t size;
    bool keeps;
  } cases[] = {
      {http::kMaxDroppedBody - 1, true}, {http::kMaxDroppedBody, true}, {http::kMaxDroppedBody + 1, false}};
  for (const Case& c : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (chunked ? " chunked" : " with a length"));
      HttpClient client(h.port, kWaitMs);
      std::string request = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (chunked) {
        // Room for the 16 hexadecimal digits a 64-bit size can need, the line break and the
        // terminator, 19 bytes in all.
        char line[32];
        snprintf(line, sizeof line, "%zx\r\n", c.size);
        request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(line) + std::string(c.size, 'c') +
                   "\r\n0\r\n\r\n";
      } else {
        request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'b');
      }
      // The second request is the probe: it gets its own 404 if the body was dropped to its exact
      // end, and nothing if the limit was passed.
      client.send(request + "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      if (c.keeps) {
        EXPECT_EQ(answerText(client), k404);
        EXPECT_EQ(answerText(client), k404);
      } else {
        EXPECT_EQ(answerText(client), notFoundClose);
        EXPECT_TRUE(client.closedByServer());
      }
    }
  }
}

// Content-Length beside Transfer-Encoding, or Transfer-Encoding on HTTP/1.0:
// where the body ends is in doubt, so a request hidden after it is never answered.
TEST(HttpWire, AmbiguousBodyLengthGetsOneAnswerAndAClose) {
  RunningHelper h;
  // If the body were taken to end at the zero chunk, this would be read as a request of its own
  // and get an answer from /state.
  const std::string hidden = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string notFoundClose = k404;
  notFoundClose.insert(notFoundClose.find("\r\n\r\n") + 2, "Connection: close\r\n");
  // Unlike a plain HTTP/1.0 answer, which closes without saying so, this one names the close,
  // since the request had asked for keep-alive.
  std::string notFound10Close = notFoundClose;
  notFound10Close.replace(0, 8, "HTTP/1.0");
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  } cases[] = {
      {"length and chunked coding",
       "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           hidden,
       notFoundClose},
      {"chunked coding on HTTP/1.0",
       "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       notFound10Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(h.port, kWaitMs);
    client.send(c.request);
    EXPECT_EQ(answerText(client), c.want);
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST(HttpWire, PipelinedRequestsAroundARefusedOne) {
  RunningHelper h;
  HttpClient client(h.port, kWaitMs);
  client.send(
      "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /y HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\nHost: "
      "127.0.0.1\r\n\r\n");
  EXPECT_EQ(answerText(client), k404);
  // The refusal's body runs to the close, so an answer to the third request would appear at its
  // end and fail the comparison.
  EXPECT_EQ(answerText(client), "HTTP/1.1 400 Bad Request: missing required Host header\r\n" + kPlain +
                                    "<to close>400 Bad Request: missing required Host header");
}

TEST(HttpWire, BodiesArrivingInManySmallPieces) {
  RunningHelper h;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    std::string body;
    // Each round adds ten bytes of data; in the chunked form, "a" is ten in hexadecimal and the
    // chunk takes 15 bytes on the wire. Forty rounds give the 400 bytes the other form announces.
    for (int i = 0; i < 40; ++i) body += chunked ? "a\r\n0123456789\r\n" : "0123456789";
    if (chunked) body += "0\r\n\r\n";
    HttpClient client(h.port, kWaitMs);
    client.send(chunked ? "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                        : "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 400\r\n\r\n");
    // Seven shares no factor with 15, so over the 40 chunks the cuts fall at every position:
    // inside the data, after the size digit and between the two bytes of a line break. The pause
    // keeps the pieces from simply arriving as one.
    for (size_t at = 0; at < body.size(); at += 7) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      client.send(body.substr(at, 7));
    }
    client.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answerText(client), k404);
    EXPECT_EQ(answerText(client), k404);
  }
}

// A large /state read slowly arrives whole, and the request behind it is answered after it.
TEST(HttpWire, SlowReaderOfALargeState) {
  RunningHelper h;
  std::string state;
  // Numbered lines make a lost, repeated or swapped stretch visible, which a run of equal bytes
  // would hide.
  for (int i = 0; state.size() < (8 << 20); ++i) state += "{\"n\":" + std::to_string(i) + "}\n";
  writeFile(h.ipc / "state.json", state);
  HttpClient client(h.port, kWaitMs);
  client.send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Nothing is read for a while, so the buffers between the two sides can fill and the helper has
  // to go on from the middle of its answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string answer = answerText(client);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: application/json\r\nDate: <date>\r\n"
            "Transfer-Encoding: chunked\r\n\r\n");
  // Compared as a plain condition, so that a failure does not print two texts of 8 MiB each.
  EXPECT_TRUE(answer.substr(answer.find("\r\n\r\n") + 4) == "<chunked>" + state);
  EXPECT_EQ(answerText(client), k404);
}

// Clients that send a POST head and never its body hold no thread of the
// helper's, and others are still answered meanwhile.
TEST(HttpWire, StalledBodiesAddNoThreads) {
  const int want = 5000;
  // Raised before the helper starts, because a child process inherits the limit and both ends need
  // a descriptor for each of the 5,000 connections. Without the room the test would measure the
  // limit, not the threads, so it is skipped.
  if (raiseFileLimit(2 * want + 200) < static_cast<rlim_t>(2 * want + 200))
    GTEST_SKIP() << "descriptor limit too low";
  RunningHelper h;
  const int before = restingCounts(h.process().pid()).second;
  std::vector<int> stalled;
  for (int i = 0; i < want; ++i) {
    int fd = connectLoopback(h.port);
    ASSERT_GE(fd, 0) << i;
    const std::string head = "POST /action?type=x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the helper into a failed assertion; otherwise
    // SIGPIPE would end the test program.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    stalled.push_back(fd);
  }
  HttpClient other(h.port, kWaitMs);
  other.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answerText(other), k404);
  EXPECT_EQ(liveThreads(h.process().pid()), before);
  // Guards the check above: an unchanged thread count means something only while the helper really
  // holds the stalled connections.
  EXPECT_GE(openDescriptors(h.process().pid()), want);
  for (int fd : stalled) ::close(fd);
}

TEST(HttpWire, CurlReusesTheConnection) {
  RunningHelper h;
  const std::string base = "http://127.0.0.1:" + std::to_string(h.port);
  // Both addresses go in one command because curl reuses connections only within a run. Its
  // account of them goes to standard error, hence the redirection.
  const std::string cmd = "curl -sv " + base + "/renders " + base + "/nothing 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A 404 does not make curl fail by itself, so a status other than 0 points to a transfer that
  // went wrong.
  ASSERT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 301 Moved Permanently"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 404 Not Found"), std::string::npos) << out;
  EXPECT_NE(out.find("<a href=\"/renders/\">Moved Permanently</a>."), std::string::npos) << out;
  EXPECT_EQ(out.find("Closing connection"), std::string::npos) << out;
}

// Counts another process's descriptors through /proc; -1 when they cannot be listed. The
// descriptor opened here for the listing belongs to this process and does not add to the count.
int openFiles(pid_t pid) {
  int count = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count;
}

// A head too large is refused with bytes of it still unread: the helper shuts
// its sending side and reads on for a while, so the client gets the whole
// answer and a clean end (no reset) and may go on sending meanwhile.
TEST(HttpWire, RefusalLingersSoTheAnswerSurvivesUnreadBytes) {
  RunningHelper h;
  HttpClient c(h.port);
  const std::string head = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ";
  // Sends exactly 8,192 bytes more than the largest head allowed, without the blank line that
  // would end it. The refusal can thus come only from the size.
  ASSERT_TRUE(c.send(head + std::string(http::kMaxHeadBytes + 8192 - head.size(), 'a')));
  const std::optional<HttpAnswer> a = c.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 431) << a->head;
  // Well within the linger, what the client still sends is read and dropped; a
  // closed socket would answer the first piece with a reset and refuse the next.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("piece " + std::to_string(i));
    EXPECT_TRUE(c.send(std::string(4096, 'b')));
    // Three pauses of a tenth of the linger each come to three tenths of it, leaving a wide margin
    // on a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(http::kLingerMillis / 10));
  }
  pollfd p{c.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  // The answer has been read whole, so the next read must give 0, the orderly end. A reset would
  // give -1, and a positive count would mean bytes after the answer.
  const ssize_t n = ::recv(c.fd(), &byte, 1, 0);
  EXPECT_EQ(n, 0) << "not a clean end: " << (n < 0 ? std::strerror(errno) : "more bytes");
}

TEST(HttpWire, AcceptFailuresBackOffAndRecover) {
  RunningHelper h;
  HttpClient first(h.port, kWaitMs);
  first.send("GET /renders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(answerText(first), kRedirectHead + kRedirectBody);  // its thread is up
  rlimit old{};
  ASSERT_EQ(::prlimit(h.process().pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit tight = old;
  // The limit bounds descriptor numbers, so setting it to the number already open leaves no free
  // one when they are numbered without gaps. Open connections go on working; only new descriptors
  // are refused. The hard limit stays as it was, which lets the soft one be raised again below.
  tight.rlim_cur = static_cast<rlim_t>(openFiles(h.process().pid()));
  ASSERT_EQ(::prlimit(h.process().pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  std::vector<std::unique_ptr<HttpClient>> waiting;
  // These connect although the helper cannot accept them: the kernel completes the handshake and
  // keeps them in the listening socket's queue.
  for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<HttpClient>(h.port, kWaitMs));
  const std::string line = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(h.port) +
                           ": accept4: too many open files; retrying in ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the third delay, since the wait doubles from 5 to 10 to 20 ms and the earlier lines
  // are then in the log too. The deadline only bounds a failing run; the checks below decide.
  while (h.process().stderrText().find(line + "20ms\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string log = h.process().stderrText();
  EXPECT_NE(log.find(line + "5ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find(line + "10ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find(line + "20ms\n"), std::string::npos) << log;

  ASSERT_EQ(::prlimit(h.process().pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  // The queued clients are answered on the connections they opened during the shortage, so the
  // failed accepts lost none of them.
  for (auto& c : waiting) {
    c->send("GET /renders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answerText(*c), kRedirectHead + kRedirectBody);
  }
}

}  // namespace
}  // namespace pb::testing
