/*
 * Drives the server side of HTTP/1.x without sockets: the tests put request bytes into the
 * protocol's input space, let it advance, and take the answers out of its output queue as a driver
 * would. Many compare the full text sent, with dates masked, and how the connection ends. converse
 * does this for whole requests cut into pieces, while feed and the two stream runners leave more
 * of the steps to the test. The usual order is inputSpace, copy, received, advance, then drain.
 * Later tests cover storage, streams, file ownership and how a connection stands while it waits or
 * works.
 */
#include "front/http/protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "front/http/refusal.h"
#include "process/log.h"
#include "support/helper_process.h"

namespace pb::http {
namespace {

// Takes everything queued, reading file ranges as a driver would send them.
void drain(OutputQueue& out, std::string& sent) {
  // gather yields memory pieces up to the next file range, so 0 from a queue that is not empty
  // means a range is at the front. Both kinds are taken off after copying, which is what moves the
  // loop on.
  while (!out.empty()) {
    iovec pieces[8];
    OutputQueue::FileRange range;
    if (int n = out.gather(pieces, 8); n > 0) {
      size_t total = 0;
      for (int i = 0; i < n; ++i) {
        sent.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
        total += pieces[i].iov_len;
      }
      out.consume(total);
    } else if (out.frontFile(&range)) {
      // pread leaves the descriptor's own offset alone, so several ranges and answers may share
      // one file. A short read fails here, though the assertion leaves only this function and the
      // calling test runs on.
      std::string bytes(static_cast<size_t>(range.count), '\0');
      ssize_t got = ::pread(range.fd, bytes.data(), bytes.size(), range.offset);
      ASSERT_EQ(got, range.count);
      sent += bytes;
      out.fileSent(range.count);
    }
  }
  // Files are released only after the queue has run empty, since a waiting range still needs its
  // descriptor.
  for (int fd : out.takeFilesToClose()) ::close(fd);
}

std::string withoutDates(const std::string& out) {
  // The pattern spells out the whole field with its line end, so a Date in another form stays
  // unmasked and shows up as a difference.
  static const std::regex date(
      "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  return std::regex_replace(out, date, "Date: <date>\r\n");
}

// What a finished exchange left behind: the bytes for comparison and the state the connection
// would be ended in.
struct Conversation {
  std::string sent;  // all the protocol asked to send, Date values as "<date>"
  ConnectionEnd end = ConnectionEnd::Open;
};

// Feeds `request` to a protocol in pieces cut at `cuts` (ascending offsets),
// answering after each piece as a driver would, then ends the input, as a
// client does that sends its requests and then shuts its side.
Conversation converse(const Handler& handler, const std::string& request,
                      const std::vector<size_t>& cuts = {}) {
  ServerProtocol p(handler, "127.0.0.1:1234", 9423);
  std::string sent;
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  // The request's end is the last cut, so {40} on a 100-byte request gives pieces 0-39 and 40-99,
  // and no cuts give one piece.
  ends.push_back(request.size());
  for (size_t end : ends) {
    // The input space may be smaller than the piece, hence the loop. Once the protocol wants no
    // more input, as after an answer that closes, the rest of the request is never handed over.
    while (at < end && p.wantsInput()) {
      size_t room = 0;
      char* space = p.inputSpace(&room);
      const size_t n = std::min(room, end - at);
      std::memcpy(space, request.data() + at, n);
      p.received(n);
      at += n;
      p.advance();
      drain(p.output(), sent);
    }
  }
  // Only a protocol still reading is told of the end. The last advance lets it act on that, for
  // instance answering a request whose body was cut short.
  if (p.wantsInput()) p.inputEnded();
  p.advance();
  drain(p.output(), sent);
  return {withoutDates(sent), p.end()};
}

std::string talk(const Handler& handler, const std::string& request) {
  return converse(handler, request).sent;
}

// Where two long texts part, with some context, for readable failures.
std::string difference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "";
  // Starts 80 bytes before the difference, or at 0 when it comes earlier: for byte 200 the 160
  // bytes shown run from 120 to 279.
  size_t from = i > 80 ? i - 80 : 0;
  return "differ at byte " + std::to_string(i) + " (sizes " + std::to_string(got.size()) + ", " +
         std::to_string(want.size()) + ")\ngot:  ..." + got.substr(from, 160) + "\nwant: ..." +
         want.substr(from, 160);
}

// Writes the request's path (and query) as the body, so answers show which request they belong to.
void echoPath(ResponseWriter& w, const Request& r) {
  w.write(r.target);
}

Handler writing(std::string body) {
  return [body](ResponseWriter& w, const Request&) { w.write(body); };
}

Handler status(int code) {
  return [code](ResponseWriter& w, const Request&) { w.writeHeader(code); };
}

const std::string kGet = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kGet2 = "GET /2 HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";
// The whole answer to kGet2. Found at the end of an expected text it shows the connection was
// kept; where kGet2 was sent and this is absent, it was closed.
const std::string kOk2 = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "\r\n/2";
// One byte over the 2,048 up to which a body written without a length still gets one.
const std::string kLong(2049, 'x');

// One chunk with its size in hex, then the closing zero chunk: 2049 bytes begin with 801.
std::string chunked(const std::string& body) {
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + body + "\r\n0\r\n\r\n";
}

struct Case {
  const char* name;
  Handler handler;
  std::string request;
  std::string want;
};

// Each row fixes the exact bytes of all the answers to its requests, so field order, the choice
// between length, chunks and closing, and the number of answers are all checked at once.
TEST(ServerProtocol, FramesResponses) {
  Case cases[] = {
      {"short body gets a length", writing("hello"), kGet,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" + kText + "\r\nhello"},
      {"empty answer gets length 0", status(202), kGet,
       "HTTP/1.1 202 Accepted\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"handler fields sorted before the server's",
       [](ResponseWriter& w, const Request&) {
         // Names come out sorted while the values of one name keep the order they were given in:
         // X-B 2 from set, then 3 from add.
         w.header().set("X-B", "2");
         w.header().set("Cache-Control", "no-store");
         w.header().add("X-A", "1");
         w.header().add("X-B", "3");
         w.write("{}");
         // The head is settled by the first write, so a field set after it does not go out.
         w.header().set("X-Late", "ignored");
       },
       kGet,
       "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nX-A: 1\r\nX-B: 2\r\nX-B: 3\r\nDate: <date>\r\n"
       "Content-Length: 2\r\n" +
           kText + "\r\n{}"},
      {"field values cannot break lines; bad names dropped",
       [](ResponseWriter& w, const Request&) {
         // CR and LF each become a space and the outer blanks are trimmed, leaving "a  Injected:
         // 1" on one line. Without this a value could start a field of its own.
         w.header().set("X-Split", " a\r\nInjected: 1 ");
         w.header().set("Bad Name", "x");
         w.header().set("Content-Type", "text/html");
       },
       kGet,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Split: a  Injected: 1\r\nDate: "
       "<date>\r\nContent-Length: 0\r\n\r\n"},
      {"names outside the canonical form are cased on the way out",
       [](ResponseWriter& w, const Request&) {
         w.header().add("x-request-ID", "7");
         w.header().add("X-Ok", "1");
         w.header().add("X-ok-FINE", "2");
       },
       kGet,
       "HTTP/1.1 200 OK\r\nX-Ok: 1\r\nX-Ok-Fine: 2\r\nX-Request-Id: 7\r\nDate: <date>\r\nContent-Length: "
       "0\r\n\r\n"},
      {"2,048 bytes still get a length", writing(std::string(2048, 'y')), kGet,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n" + kText + "\r\n" +
           std::string(2048, 'y')},
      {"longer body chunked to HTTP/1.1", writing(kLong), kGet + kGet2,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kText + "Transfer-Encoding: chunked\r\n\r\n" + chunked(kLong) +
           kOk2},
      {"body written in pieces",
       [](ResponseWriter& w, const Request&) {
         // The first 1500 bytes stay under the limit and wait; the second write brings 3000 (bb8
         // in hex), so both leave as one chunk. The tail is gathered separately and goes at the
         // end as a chunk of 4.
         w.write(std::string(1500, 'p'));
         w.write(std::string(1500, 'q'));
         w.write("tail");
       },
       kGet,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kText + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           std::string(1500, 'p') + std::string(1500, 'q') + "\r\n4\r\ntail\r\n0\r\n\r\n"},
      {"longer body ends by closing for HTTP/1.0", writing(kLong),
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kGet,
       "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + kText + "\r\n" + kLong},
      {"HTTP/1.0 keep-alive with a length", echoPath,
       "GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /2 HTTP/1.0\r\n\r\nGET /3 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText +
           "Connection: keep-alive\r\n\r\n/1"
           "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" +
           kText + "\r\n/2"},
      {"HEAD answered like GET without the body", writing("hello"),
       "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n" + kGet2,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" + kText + "\r\n" + kOk2},
      {"HEAD with nothing written has no length", status(200), "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n"},
      {"HEAD of a long body is not chunked", writing(kLong), "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n" + kGet2,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kText + "\r\n" + kOk2},
      {"204 carries no length", status(204), kGet, "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"},
      {"304 drops type and length",
       [](ResponseWriter& w, const Request&) {
         // Fields that describe a body are taken out of this 304, and the write after it returns
         // false. The Etag stays and the next request is answered, as nothing of the body went
         // out.
         w.header().set("Content-Type", "image/png");
         w.header().set("Content-Length", "10");
         w.header().set("Etag", "\"x\"");
         w.writeHeader(304);
         EXPECT_FALSE(w.write("body"));
       },
       kGet + kGet2, "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nDate: <date>\r\n\r\n" + kOk2},
      {"handler's own length kept in place",
       [](ResponseWriter& w, const Request&) {
         // The declared 3 bytes are all that may be written: "d" is refused, and the framing stays
         // right for the next answer.
         w.header().set("Content-Length", "3");
         w.write("abc");
         EXPECT_FALSE(w.write("d"));
       },
       kGet + kGet2, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: <date>\r\n" + kText + "\r\nabc" + kOk2},
      {"body short of its length closes",
       [](ResponseWriter& w, const Request&) {
         // Two of the five promised bytes never come. A second answer would be read as the missing
         // body, so the connection ends and kGet2 goes unanswered.
         w.header().set("Content-Length", "5");
         w.write("abc");
       },
       kGet + kGet2, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: <date>\r\n" + kText + "\r\nabc"},
      {"invalid handler length removed",
       [](ResponseWriter& w, const Request&) {
         w.header().set("Content-Length", "-3");
         w.write("abc");
       },
       kGet, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n" + kText + "\r\nabc"},
      {"handler's chunked coding",
       [](ResponseWriter& w, const Request&) {
         // Naming the coding forces chunks even for 3 bytes, which would otherwise get a length.
         // The type is not sniffed in this case.
         w.header().set("Transfer-Encoding", "chunked");
         w.write("abc");
       },
       kGet, "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"unknown status code", status(299), kGet,
       "HTTP/1.1 299 status code 299\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"binary body sniffed", writing(std::string("\x00\x01", 2)), kGet,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: "
       "application/octet-stream\r\n\r\n" +
           std::string("\x00\x01", 2)},
      {"client's close honoured", echoPath, "GET /1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + kGet2,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "Connection: close\r\n\r\n/1"},
      {"handler's close honoured",
       [](ResponseWriter& w, const Request&) {
         w.header().set("Connection", "close");
         w.write("x");
       },
       kGet + kGet2,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 1\r\n" + kText + "\r\nx"},
      {"pipelined requests answered in order", echoPath,
       kGet + kGet2 + "GET /3?q HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "\r\n/1" + kOk2 +
           "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n" + kText + "\r\n/3?q"},
      {"unread body dropped", echoPath,
       "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789" + kGet2, kOk2 + kOk2},
      {"unread chunked body dropped", echoPath,
       "POST /2 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked("abc") + kGet2,
       kOk2 + kOk2},
      {"body just under the limit dropped", echoPath,
       "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kMaxDroppedBody - 1) + "\r\n\r\n" +
           std::string(kMaxDroppedBody - 1, 'b') + kGet2,
       kOk2 + kOk2},
      {"declared body at the limit dropped", echoPath,
       "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kMaxDroppedBody) + "\r\n\r\n" +
           std::string(kMaxDroppedBody, 'b') + kGet2,
       kOk2 + kOk2},
      {"declared body over the limit closes", echoPath,
       "POST /1 HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kMaxDroppedBody + 1) + "\r\n\r\n" +
           std::string(kMaxDroppedBody + 1, 'b') + kGet2,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "Connection: close\r\n\r\n/1"},
      {"chunked body at the limit dropped", echoPath,
       "POST /2 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(std::string(kMaxDroppedBody, 'c')) + kGet2,
       kOk2 + kOk2},
      {"chunked body over the limit closes", echoPath,
       "POST /1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(std::string(kMaxDroppedBody + 1, 'c')) + kGet2,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "Connection: close\r\n\r\n/1"},
      {"malformed chunked body closes", echoPath,
       "POST /1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + kGet2,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "Connection: close\r\n\r\n/1"},
      {"100-continue gets no interim answer and closes", echoPath,
       "PUT /1 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc" + kGet2,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "Connection: close\r\n\r\n/1"},
      {"100-continue without a body is ordinary", echoPath,
       "GET /2 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n" + kGet2, kOk2 + kOk2},
      {"other expectation answered 417", echoPath,
       "GET /1 HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\n\r\n" + kGet2,
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"other expectation from HTTP/1.0", echoPath, "GET /1 HTTP/1.0\r\nExpect: x\r\n\r\n",
       "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"OPTIONS * answered by the server", echoPath,
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kMaxOptionsBody) + "\r\n\r\n" +
           std::string(kMaxOptionsBody, 'o') + kGet2,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n" + kOk2},
      {"OPTIONS * with a longer body closes", echoPath,
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kMaxOptionsBody + 1) +
           "\r\n\r\n" + std::string(kMaxOptionsBody + 1, 'o') + kGet2,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
      {"refused request answered and closed", echoPath, "GET / HTTP/1.1\r\n\r\n" + kGet2,
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"refused after a served one", echoPath, kGet2 + "GET / HTTP/3.0\r\n\r\n",
       kOk2 + "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\nContent-Type: "
              "text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported: unsupported "
              "protocol version"},
      {"client leaving mid-request gets nothing", echoPath, kGet2 + "GET /3 HTTP/1.1\r\nHost: a\r\n", kOk2},
      {"client leaving mid-body still answered", echoPath,
       "POST /1 HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nab",
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "Connection: close\r\n\r\n/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "/2" always echoes, so a second answer shows the connection carried on.
    Handler h = [&c](ResponseWriter& w, const Request& r) {
      if (r.path == "/2") return echoPath(w, r);
      c.handler(w, r);
    };
    EXPECT_EQ(difference(talk(h, c.request), c.want), "");
    // The same answer whatever pieces the request arrives in: cut once at every
    // point (at a few for the long ones), and byte by byte.
    const size_t step = c.request.size() <= 4096 ? 1 : c.request.size() / 9;
    // Each cut runs a whole conversation, so long requests take a step of a ninth of their size; a
    // request of 9,000 bytes is cut at 1, 1001, 2001 and so on.
    for (size_t cut = 1; cut < c.request.size(); cut += step) {
      std::string got = converse(h, c.request, {cut}).sent;
      if (got != c.want) {
        ADD_FAILURE() << "cut at " << cut << ": " << difference(got, c.want);
        break;
      }
    }
    if (c.request.size() <= 4096) {
      std::vector<size_t> everyByte;
      // Cuts at 1, 2, 3 and so on give pieces of one byte, so that the parser has to stop and
      // resume inside every token, line end and chunk size.
      for (size_t i = 1; i < c.request.size(); ++i) everyByte.push_back(i);
      EXPECT_EQ(difference(converse(h, c.request, everyByte).sent, c.want), "") << "byte by byte";
    }
  }
}

TEST(ServerProtocol, HandlerSeesRequestAndPeer) {
  Request seen;
  talk([&](ResponseWriter&, const Request& r) { seen = r; },
       "GET /a%2Fb?x=1 HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(seen.method, "GET");
  // The path is decoded, where %2F turns into a slash; escapedPath still tells the two apart.
  EXPECT_EQ(seen.path, "/a/b");
  EXPECT_EQ(seen.escapedPath(), "/a%2Fb");
  EXPECT_EQ(seen.query, "x=1");
  EXPECT_EQ(seen.host, "h");
  EXPECT_EQ(seen.headers.get("Accept").value_or(""), "*/*");
  EXPECT_EQ(seen.remoteAddr, "127.0.0.1:1234");
  EXPECT_EQ(seen.localPort, 9423);
}

TEST(ServerProtocol, ExceptionInHandlerClosesWithoutAnswer) {
  int pipeFds[2];
  // Without O_NONBLOCK the read below would hang if nothing had been logged, as the write end is
  // still open then.
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
  setLogFd(pipeFds[1]);
  std::string got = talk(
      [](ResponseWriter& w, const Request&) {
        // Seven bytes are too few to have been sent, so the answer can still be withdrawn when the
        // exception comes.
        w.write("partial");
        throw std::runtime_error("boom");
      },
      kGet + kGet2);
  // Logging goes back to standard error before the pipe is closed, or later tests would log to a
  // dead descriptor.
  setLogFd(2);
  char buf[512];
  ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  EXPECT_EQ(got, "");
  std::string log = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  EXPECT_NE(log.find(" http: panic serving 127.0.0.1:1234: boom\n"), std::string::npos) << log;
}

// A file of `size` bytes, the byte at i being 'a' + i % 26.
int patternFile(testing::TempDir& dir, size_t size, std::string* content) {
  content->resize(size);
  // A letter tells its offset modulo 26, so a range sent from the wrong place shows in the text:
  // byte 10 is 'k' and byte 26 is 'a' again.
  for (size_t i = 0; i < size; ++i) (*content)[i] = static_cast<char>('a' + i % 26);
  testing::writeFile(dir / "f", *content);
  return ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
}

// One descriptor serves all four exchanges and is closed by the test itself, since no handler here
// hands it over with closeFile.
TEST(ServerProtocol, SendsFiles) {
  testing::TempDir dir;
  std::string content;
  int fd = patternFile(dir, 100000, &content);
  ASSERT_GE(fd, 0);
  // The range leaves out 10 bytes in front and 990 behind, so a wrong offset or count cannot pass.
  const std::string part = content.substr(10, 99000);

  // With the handler's length and type the bytes go out as they are.
  std::string got = talk(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/2") return echoPath(w, r);
        w.header().set("Content-Type", "application/x-test");
        w.header().set("Content-Length", "99000");
        EXPECT_TRUE(w.sendFile(fd, 10, 99000));
      },
      kGet + kGet2);
  EXPECT_EQ(difference(got,
                       "HTTP/1.1 200 OK\r\nContent-Length: 99000\r\nContent-Type: application/x-test\r\n"
                       "Date: <date>\r\n\r\n" +
                           part + kOk2),
            "");

  // Without them the type is sniffed and the body chunked.
  got = talk(
      [&](ResponseWriter& w, const Request&) {
        // The type needs the first bytes of the body, so 512 are read from the file to join the
        // "<": 513 bytes, or 201 in hex. The other 98,488 follow as a chunk of 180b8, and ">" as
        // one of 1.
        w.write("<");
        EXPECT_TRUE(w.sendFile(fd, 10, 99000));
        w.write(">");
      },
      kGet);
  EXPECT_EQ(difference(got, "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kText +
                                "Transfer-Encoding: chunked\r\n\r\n201\r\n<" + part.substr(0, 512) +
                                "\r\n180b8\r\n" + part.substr(512) + "\r\n1\r\n>\r\n0\r\n\r\n"),
            "");

  // A small file ends up with a length; HEAD sends none of it.
  got = talk([&](ResponseWriter& w, const Request&) { EXPECT_TRUE(w.sendFile(fd, 0, 26)); },
             "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n" + kGet);
  EXPECT_EQ(got.substr(0, got.find("HTTP/1.1", 1)),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 26\r\n" + kText + "\r\n");
  EXPECT_EQ(got.substr(got.find("HTTP/1.1", 1)), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 26\r\n" +
                                                     kText + "\r\nabcdefghijklmnopqrstuvwxyz");

  // Asking for more than the file holds breaks the connection.
  got = talk(
      [&](ResponseWriter& w, const Request& r) {
        if (r.path == "/2") return echoPath(w, r);
        w.header().set("Content-Length", "1000");
        // Only 500 bytes exist from offset 99500, so the 1000 promised in the head cannot be
        // delivered and no answer may follow on this connection.
        EXPECT_FALSE(w.sendFile(fd, 99500, 1000));
      },
      kGet + kGet2);
  EXPECT_EQ(got.find(kOk2), std::string::npos);
  ::close(fd);
}

}  // namespace
}  // namespace pb::http

namespace pb::http {
namespace {

std::string chunkedBody(size_t size) {
  char line[32];
  snprintf(line, sizeof line, "%zx\r\n", size);
  return line + std::string(size, 'c') + "\r\n0\r\n\r\n";
}

// The limit applies to the bytes of the body, not to the chunk sizes and line ends around them, so
// the same four sizes must give the same outcome in both framings.
TEST(ServerProtocol, BodyLimitIsTheSameForBothFramings) {
  const std::string closing =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "Connection: close\r\n\r\n/1";
  struct Case {
    size_t size;
    bool keeps;
  } cases[] = {{kMaxDroppedBody - 1, true},
               {kMaxDroppedBody, true},
               {kMaxDroppedBody + 1, false},
               {kMaxDroppedBody + 2, false}};
  for (const Case& c : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (chunked ? " chunked" : " with a length"));
      // A kept connection asks for /2 twice and so must send kOk2 twice; a closing one asks for
      // /1, whose answer carries Connection: close.
      const std::string target = c.keeps ? "/2" : "/1";
      std::string request = "POST " + target + " HTTP/1.1\r\nHost: a\r\n";
      request += chunked
                     ? "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody(c.size)
                     : "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'b');
      request += kGet2;
      Conversation got = converse(echoPath, request, {request.size() / 3});
      EXPECT_EQ(difference(got.sent, c.keeps ? kOk2 + kOk2 : closing), "");
      // A body too long to drop is not read on: the close lingers so that the answer survives it.
      EXPECT_EQ(got.end, c.keeps ? ConnectionEnd::Close : ConnectionEnd::Linger);
    }
  }
}

// Where two readers could disagree on where a body ends, the handler still runs once but the rest
// of the input is not read as a request. This holds even when both framings agree, as in the first
// case, whose 5 bytes are exactly the zero chunk. On HTTP/1.0 a transfer coding has the same
// effect and overrides keep-alive.
TEST(ServerProtocol, AmbiguousBodyLengthIsAnsweredOnceThenClosed) {
  // A second request hidden after the chunked body must never be answered.
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  } cases[] = {
      {"length and chunked coding",
       "POST /1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           hidden,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "Connection: close\r\n\r\n/1"},
      {"chunked coding before the length",
       "POST /1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 44\r\n\r\n0\r\n\r\n" +
           hidden,
       "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "Connection: close\r\n\r\n/1"},
      {"transfer coding on HTTP/1.0 keep-alive",
       "POST /1 HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "Connection: close\r\n\r\n/1"},
      {"transfer coding on HTTP/1.0 with a length",
       "POST /1 HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "x\r\n\r\n0\r\n\r\n" +
           hidden,
       "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "Connection: close\r\n\r\n/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation got = converse(echoPath, c.request);
    EXPECT_EQ(difference(got.sent, c.want), "");
    EXPECT_NE(got.end, ConnectionEnd::Open);
  }
}

TEST(ServerProtocol, RefusalsEndTheConnectionAfterEarlierAnswers) {
  // The value alone is kMaxHeadBytes long, so the head is over the limit with its other lines
  // added.
  const std::string tooLarge =
      "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kMaxHeadBytes, 'x') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    RequestFault fault;
  } cases[] = {
      {"431 for a head too large", kGet2 + tooLarge, RequestFault::HeadTooLarge},
      {"400 without Host", kGet2 + "GET / HTTP/1.1\r\n\r\n" + kGet2, RequestFault::MissingHost},
      {"505 for HTTP/2.0", kGet2 + "GET / HTTP/2.0\r\nHost: a\r\n\r\n" + kGet2,
       RequestFault::UnsupportedVersion},
      {"501 for a coding other than chunked",
       kGet2 + "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       RequestFault::UnsupportedTransferEncoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut falls 7 bytes into the refused request, after the first one is complete, so the good
    // answer is already out when the fault is found.
    Conversation got = converse(echoPath, c.request, {kGet2.size() + 7});
    // The answers before the refused request go, none after it.
    EXPECT_EQ(difference(got.sent, kOk2 + std::string(refusalAnswer(c.fault))), "");
    // How the connection ends depends on the fault, so the expectation is asked of refusalEnd; the
    // two lines after the loop pin two values that differ.
    EXPECT_EQ(got.end, refusalEnd(c.fault));
  }
  EXPECT_EQ(refusalEnd(RequestFault::HeadTooLarge), ConnectionEnd::Linger);
  EXPECT_EQ(refusalEnd(RequestFault::Malformed), ConnectionEnd::LingerIfUnread);
}

// Ten answers of 100,000 bytes are asked for in one receive. Answering has to pause when the queue
// passes kOutputHighWater, or a client that sends requests without reading could make it grow
// without bound.
TEST(ServerProtocol, StopsReadingWhileAnswersWaitToBeSent) {
  const std::string big(100000, 'z');
  Handler h = [&](ResponseWriter& w, const Request&) { w.write(big); };
  ServerProtocol p(h, "127.0.0.1:1", 1);
  std::string requests;
  for (int i = 0; i < 10; ++i) requests += kGet;
  size_t room = 0;
  char* at = p.inputSpace(&room);
  ASSERT_GE(room, requests.size());
  std::memcpy(at, requests.data(), requests.size());
  p.received(requests.size());
  // One call may serve several requests; it stops after the answer that takes the queue past the
  // mark.
  p.advance();
  // Not all ten: the queue is past its mark, so the rest wait for the client to read.
  EXPECT_GT(p.output().size(), kOutputHighWater);
  EXPECT_LT(p.output().size(), 10 * big.size());
  EXPECT_FALSE(p.wantsInput());
  EXPECT_FALSE(p.hasWork());
  std::string sent;
  drain(p.output(), sent);
  // The remaining requests are already in the input, so room in the output is enough to make work,
  // without another receive.
  EXPECT_TRUE(p.hasWork());
  while (p.hasWork()) {
    p.advance();
    drain(p.output(), sent);
  }
  size_t answers = 0;
  for (size_t at = 0; (at = sent.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) ++answers;
  EXPECT_EQ(answers, 10u);
}

// Feeds `bytes` to the protocol as one receive, then lets it answer.
void feed(ServerProtocol& p, std::string_view bytes) {
  size_t room = 0;
  char* at = p.inputSpace(&room);
  // These checks leave only feed on failure. The bytes must fit in one input space, so long input
  // needs a loop as in feedAll.
  ASSERT_NE(at, nullptr);
  ASSERT_GE(room, bytes.size());
  std::memcpy(at, bytes.data(), bytes.size());
  p.received(bytes.size());
  p.advance();
}

// Releasing gives back only what nothing needs: the test asks for it at several points of a
// connection's life and then looks at what is still held.
TEST(ServerProtocol, IdleConnectionHoldsNoStorage) {
  Handler h = echoPath;
  ServerProtocol p(h, "127.0.0.1:1", 1);
  EXPECT_FALSE(p.holdsStorage());
  std::string sent;
  feed(p, kGet);
  drain(p.output(), sent);
  p.releaseStorage();
  EXPECT_FALSE(p.holdsStorage());

  // Half a request stays through a release and is answered once the rest comes.
  feed(p, kGet2.substr(0, 10));
  p.releaseStorage();
  EXPECT_TRUE(p.holdsStorage());
  feed(p, kGet2.substr(10));
  // An answer not yet sent stays too.
  p.releaseStorage();
  EXPECT_TRUE(p.holdsStorage());
  drain(p.output(), sent);
  p.releaseStorage();
  EXPECT_FALSE(p.holdsStorage());
  EXPECT_EQ(p.end(), ConnectionEnd::Open);

  feed(p, kGet);
  drain(p.output(), sent);
  const std::string ok1 = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n" + kText + "\r\n/1";
  EXPECT_EQ(withoutDates(sent), ok1 + kOk2 + ok1);
}

TEST(ServerProtocol, LargeBufferIsQueuedWithoutACopy) {
  std::string body(300000, 's');
  // Moving a string this long hands over its heap buffer, so the address taken here stays valid
  // for the comparison after the handler has given the body away.
  const char* original = body.data();
  // Works for one request only, since the body is gone after the move.
  Handler h = [&](ResponseWriter& w, const Request&) { w.writeBuffer(std::move(body)); };
  ServerProtocol p(h, "127.0.0.1:1", 1);
  size_t room = 0;
  char* at = p.inputSpace(&room);
  std::memcpy(at, kGet.data(), kGet.size());
  p.received(kGet.size());
  p.advance();
  iovec pieces[8];
  const int n = p.output().gather(pieces, 8);
  bool same = false;
  for (int i = 0; i < n; ++i) same = same || pieces[i].iov_base == original;
  EXPECT_TRUE(same) << "the handler's buffer should go out as it is";
  std::string sent;
  drain(p.output(), sent);
  // 300,000 is 493e0 in hex: the buffer goes as a single chunk, with its frame in pieces of its
  // own.
  EXPECT_EQ(difference(withoutDates(sent), "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + kText +
                                               "Transfer-Encoding: chunked\r\n\r\n493e0\r\n" +
                                               std::string(300000, 's') + "\r\n0\r\n\r\n"),
            "");
}

// Shared bytes of a few kilobytes or more go out from where they are, in the
// gathered send after the head; fewer are copied beside the head.
TEST(ServerProtocol, SharedBytesGoOutFromWhereTheyAre) {
  // The middle row is small enough to be copied; the other two differ in framing alone, which must
  // not bring a copy.
  struct Case {
    size_t size;
    bool length;         // the handler gives the Content-Length
    bool shared;         // expected to go out from the shared buffer
    std::string framed;  // what follows the status line
  } cases[] = {
      {5000, true, true,
       "Content-Length: 5000\r\nDate: <date>\r\n" + kText + "\r\n" + std::string(5000, 'b')},
      {100, true, false, "Content-Length: 100\r\nDate: <date>\r\n" + kText + "\r\n" + std::string(100, 'b')},
      {5000, false, true,
       "Date: <date>\r\n" + kText + "Transfer-Encoding: chunked\r\n\r\n1388\r\n" + std::string(5000, 'b') +
           "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.length ? " with its length" : " chunked"));
    auto bytes = std::make_shared<const std::string>(c.size, 'b');
    Handler h = [&](ResponseWriter& w, const Request&) {
      if (c.length) w.header().set("Content-Length", std::to_string(c.size));
      w.writeShared(bytes);
    };
    ServerProtocol p(h, "127.0.0.1:1", 1);
    feed(p, kGet);
    iovec pieces[8];
    const int n = p.output().gather(pieces, 8);
    bool fromShared = false;
    // Only the address tells: the bytes would be the same had they been copied.
    for (int i = 0; i < n; ++i) fromShared = fromShared || pieces[i].iov_base == bytes->data();
    EXPECT_EQ(fromShared, c.shared);
    if (!c.shared) {
      EXPECT_EQ(n, 1);
    }
    std::string sent;
    drain(p.output(), sent);
    EXPECT_EQ(difference(withoutDates(sent), "HTTP/1.1 200 OK\r\n" + c.framed), "");
  }
}

// A stream that hands out the pieces it is given and records what the server did with it.
class ScriptedStream final : public StreamSource {
 public:
  // Gives at most one piece per pull and returns false once the stream is over and nothing is
  // left. The last piece may go out in the same pull that reports the end.
  bool pull(StreamOutput& out) override {
    ++pulls;
    if (!pieces.empty()) {
      out.append(pieces.front());
      pieces.erase(pieces.begin());
    }
    return !over || !pieces.empty();
  }
  void attach(std::function<void()> w) override {
    ++attached;
    wake = std::move(w);
  }
  void detach() override { ++detached; }

  std::vector<std::string> pieces;
  bool over = false;
  int pulls = 0;
  int attached = 0;
  int detached = 0;
  std::function<void()> wake;
};

// Serves `request` whose handler starts `source`, attaching it as a driver would.
struct StreamRun {
  // Sends the request in one receive and takes the first step, so the head and whatever the first
  // pull gave are already in sent when the constructor returns.
  explicit StreamRun(std::shared_ptr<ScriptedStream> source, const std::string& request)
      : source(source),
        handler([source](ResponseWriter& w, const Request&) {
          w.header().set("Content-Type", "text/event-stream");
          w.write("first");
          w.stream(source);
        }),
        p(handler, "127.0.0.1:1", 1) {
    size_t room = 0;
    char* at = p.inputSpace(&room);
    std::memcpy(at, request.data(), request.size());
    p.received(request.size());
    step();
  }
  // The first advance runs the handler, which may leave a stream waiting to be attached. Attaching
  // asks for a first pull, done by the second advance. Calls after that merely advance and drain.
  void step() {
    p.advance();
    if (p.streamAwaitsAttach()) {
      // The callback captures this, so a run has to stay where it was built while the source holds
      // it.
      p.attachStream([this] { ++wakes; });
      p.advance();
    }
    drain(p.output(), sent);
  }
  // Members are built in this order, and the protocol is constructed from the handler, so the
  // handler must stay declared before it.
  std::shared_ptr<ScriptedStream> source;
  Handler handler;
  ServerProtocol p;
  std::string sent;
  int wakes = 0;
};

TEST(ServerProtocol, StreamsAreFramedLikeLongBodies) {
  auto source = std::make_shared<ScriptedStream>();
  source->pieces = {"a"};
  StreamRun run(source, kGet);
  EXPECT_EQ(source->attached, 1);
  EXPECT_EQ(source->pulls, 1);  // once when attached
  EXPECT_EQ(withoutDates(run.sent),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nDate: <date>\r\n"
            "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n1\r\na\r\n");
  // Nothing is pulled until a wake; then the new bytes go as one chunk.
  run.p.advance();
  EXPECT_EQ(source->pulls, 1);
  source->pieces = {"event two"};
  // A wake only reaches the driver's callback, which counts it here. The protocol learns of it
  // when the driver calls streamWoken, and the pull comes with the next advance.
  source->wake();
  EXPECT_EQ(run.wakes, 1);
  run.p.streamWoken();
  run.sent.clear();
  run.step();
  EXPECT_EQ(run.sent, "9\r\nevent two\r\n");
  EXPECT_EQ(run.p.end(), ConnectionEnd::Open);
  // The source ends the stream: the last chunk, then the connection closes.
  source->over = true;
  run.p.streamWoken();
  run.sent.clear();
  run.step();
  EXPECT_EQ(run.sent, "0\r\n\r\n");
  // The zero chunk would let an HTTP/1.1 connection go on, yet it is closed after a stream.
  EXPECT_EQ(run.p.end(), ConnectionEnd::Close);
  EXPECT_EQ(source->detached, 1);
}

TEST(ServerProtocol, StreamEndsWhenTheClientLeaves) {
  auto source = std::make_shared<ScriptedStream>();
  StreamRun run(source, "GET / HTTP/1.0\r\n\r\n");
  // HTTP/1.0 knows no chunks: the body runs until the connection closes.
  EXPECT_EQ(withoutDates(run.sent),
            "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nDate: <date>\r\n\r\nfirst");
  source->pieces = {"more"};
  run.p.streamWoken();
  run.step();
  EXPECT_TRUE(run.sent.ends_with("firstmore"));
  // Bytes the client sends meanwhile are dropped; its leaving detaches the stream.
  size_t room = 0;
  // Input space is still offered during a stream; reading is how the driver notices that the
  // client has left.
  char* at = run.p.inputSpace(&room);
  ASSERT_NE(at, nullptr);
  std::memcpy(at, "x", 1);
  run.p.received(1);
  // No advance follows: ending the input alone detaches the source and settles the end.
  run.p.inputEnded();
  EXPECT_EQ(source->detached, 1);
  EXPECT_EQ(run.p.end(), ConnectionEnd::Close);
}

// The source is neither attached nor pulled, because no body will be sent. With no body there is
// nothing to delimit by closing either, so the connection stays open, unlike after a streamed GET.
TEST(ServerProtocol, HeadOfAStreamSendsTheHeadOnly) {
  auto source = std::make_shared<ScriptedStream>();
  StreamRun run(source, "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(source->attached, 0);
  EXPECT_EQ(source->pulls, 0);
  EXPECT_EQ(withoutDates(run.sent),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nDate: <date>\r\n\r\n");
  // The connection carries on with the next request.
  EXPECT_EQ(run.p.end(), ConnectionEnd::Open);
  EXPECT_TRUE(run.p.wantsInput());
}

TEST(ServerProtocol, FilesAreClosedOnceTheirBytesHaveGone) {
  testing::TempDir dir;
  testing::writeFile(dir / "f", std::string(100000, 'f'));
  int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // closeFile is called as soon as the range is queued. It hands the descriptor over; the queue
  // keeps it until the range has been sent.
  Handler h = [fd](ResponseWriter& w, const Request&) {
    w.header().set("Content-Type", "text/plain");
    w.header().set("Content-Length", "100000");
    w.sendFile(fd, 0, 100000);
    w.closeFile(fd);
  };
  ServerProtocol p(h, "127.0.0.1:1", 1);
  size_t room = 0;
  char* at = p.inputSpace(&room);
  std::memcpy(at, kGet.data(), kGet.size());
  p.received(kGet.size());
  p.advance();
  // Still needed by the range in the queue.
  EXPECT_FALSE(p.output().hasFilesToClose());
  OutputQueue::FileRange range;
  // Takes off the head, which is everything but the file's 100,000 bytes, so that the range comes
  // to the front.
  p.output().consume(p.output().size() - 100000);
  ASSERT_TRUE(p.output().frontFile(&range));
  EXPECT_EQ(range.fd, fd);
  p.output().fileSent(range.count);
  // The queue names the descriptor but does not close it; that is left to whoever takes the list,
  // here the test.
  EXPECT_EQ(p.output().takeFilesToClose(), std::vector<int>{fd});
  ::close(fd);
}

}  // namespace
}  // namespace pb::http

namespace pb::http {
namespace {

// How a connection stands for the cap at each point of its life: waiting until
// a head is complete and its answer has gone, then waiting anew.
TEST(ServerProtocol, StandsWaitingOnlyWithoutACompleteHeadOrAnswerToSend) {
  Handler h = echoPath;
  ServerProtocol p(h, "127.0.0.1:1", 1);
  std::string sent;
  EXPECT_EQ(p.standing(), Standing::Waiting);
  // Counts the waits begun, the first of them with the connection itself. It goes up when an
  // answer has gone, not when more of a head arrives.
  EXPECT_EQ(p.waitsBegun(), 1u);
  feed(p, "GET /1 HTTP/1.1\r\n");
  EXPECT_EQ(p.standing(), Standing::Waiting);
  EXPECT_EQ(p.waitsBegun(), 1u);
  feed(p, "Host: a\r\n\r\n");
  EXPECT_EQ(p.standing(), Standing::Busy);  // its answer waits to be sent
  EXPECT_EQ(p.headStorage(), 0u);
  drain(p.output(), sent);
  EXPECT_EQ(p.standing(), Standing::Waiting);
  EXPECT_EQ(p.waitsBegun(), 2u);

  // A head whose body is still coming is complete: its handler is about to run.
  feed(p, "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab");
  // Two of five body bytes are in. The connection does not count as waiting although it still
  // needs input.
  EXPECT_EQ(p.standing(), Standing::Busy);
  feed(p, "cde");
  drain(p.output(), sent);
  EXPECT_EQ(p.standing(), Standing::Waiting);
  EXPECT_EQ(p.waitsBegun(), 3u);

  // A refused head ends the connection: busy until it has gone.
  feed(p, "BAD\r\n\r\n");
  EXPECT_EQ(p.standing(), Standing::Busy);
  drain(p.output(), sent);
  // Sending the refusal begins no new wait, as no further request is taken: the state and the
  // count of 3 both stay.
  EXPECT_EQ(p.standing(), Standing::Busy);
  EXPECT_EQ(p.waitsBegun(), 3u);

  StreamRun run(std::make_shared<ScriptedStream>(), kGet);
  EXPECT_EQ(run.p.standing(), Standing::Streaming);
}

// An unfinished head holds its input and what the parser has taken of its
// fields, which for many short fields is far more than the bytes received.
TEST(ServerProtocol, HeadStorageCountsTheInputAndTheParsedFields) {
  Handler h = echoPath;
  ServerProtocol p(h, "127.0.0.1:1", 1);
  EXPECT_EQ(p.headStorage(), 0u);
  feed(p, "GET / HTTP/1.1\r\n");
  const uint64_t bare = p.headStorage();
  EXPECT_GE(bare, InputBuffer::kInitialCapacity);

  // In pieces the input buffer takes, as a driver would hand them over.
  auto feedAll = [&p](std::string_view bytes) {
    // The 30,000 bytes sent below may exceed the room offered, so each turn hands over what fits
    // and lets the parser use it before asking again.
    while (!bytes.empty()) {
      size_t room = 0;
      char* at = p.inputSpace(&room);
      ASSERT_NE(at, nullptr);
      const size_t n = std::min(room, bytes.size());
      std::memcpy(at, bytes.data(), n);
      p.received(n);
      p.advance();
      bytes.remove_prefix(n);
    }
  };
  std::string fields;
  // Four bytes each on the wire, 2,000 in all, while every field takes a whole HeaderField in
  // memory.
  for (int i = 0; i < 500; ++i) fields += "a:\r\n";
  feedAll(fields);
  const uint64_t withFields = p.headStorage();
  EXPECT_GE(withFields - bare, 500 * sizeof(HeaderField));
  feedAll("B: " + std::string(30000, 'v') + "\r\n");
  // The value is held twice: in the input and in its field.
  EXPECT_GE(p.headStorage(), 500 * sizeof(HeaderField) + 2 * 30000);
  feed(p, "Host: a\r\n\r\n");
  EXPECT_EQ(p.headStorage(), 0u);
}

// A stream that records what each pull learnt and does what the test says.
class PacedStream final : public StreamSource {
 public:
  bool pull(StreamOutput& out) override {
    // Recorded before anything is appended, so it tells the room there was when the pull began.
    rooms.push_back(out.hasRoom());
    // exchange leaves a null pointer, so the buffer goes out once and the source keeps no
    // reference to it.
    if (shared) out.appendShared(std::exchange(shared, nullptr));
    if (wantRoom) out.wantRoom();
    if (abandon) out.abandon();
    return true;
  }
  void attach(std::function<void()>) override {}
  void detach() override { ++detached; }

  std::shared_ptr<const std::string> shared;
  bool wantRoom = false;
  bool abandon = false;
  std::vector<bool> rooms;  // what each pull was told
  int detached = 0;
};

// Attaches at once and, unlike StreamRun, does not drain, so that the first pull's bytes stay in
// the queue and can keep it full.
struct PacedRun {
  explicit PacedRun(std::shared_ptr<PacedStream> source)
      : handler([source](ResponseWriter& w, const Request&) {
          w.header().set("Content-Type", "text/event-stream");
          w.stream(source);
        }),
        p(handler, "127.0.0.1:1", 1) {
    size_t room = 0;
    char* at = p.inputSpace(&room);
    std::memcpy(at, kGet.data(), kGet.size());
    p.received(kGet.size());
    p.advance();
    p.attachStream([] {});
    p.advance();
  }
  Handler handler;
  ServerProtocol p;
};

// A wake is heard even while the output is full, so that a source can let a
// client that has fallen behind go; a source that held back for want of room is
// pulled again once there is room, and without a wake.
TEST(ServerProtocol, StreamsArePulledOnEveryWakeAndAgainWhenRoomComes) {
  auto source = std::make_shared<PacedStream>();
  auto big = std::make_shared<const std::string>(std::string(kOutputHighWater + 1000, 'x'));
  source->shared = big;
  PacedRun run(source);
  ASSERT_EQ(source->rooms, std::vector<bool>{true});
  EXPECT_GT(run.p.output().size(), kOutputHighWater);
  EXPECT_FALSE(run.p.hasWork());
  // Woken while full: pulled, and told there is no room.
  run.p.streamWoken();
  EXPECT_TRUE(run.p.hasWork());
  // Asking for room makes the next free space count as work; without it only a wake would bring
  // another pull.
  source->wantRoom = true;
  run.p.advance();
  EXPECT_EQ(source->rooms, (std::vector<bool>{true, false}));
  EXPECT_FALSE(run.p.hasWork()) << "no pull again until there is room";
  // Turned off before the next pull, so that pull leaves no request behind and hasWork is false at
  // the end.
  source->wantRoom = false;
  std::string sent;
  drain(run.p.output(), sent);
  EXPECT_NE(sent.find(*big), std::string::npos) << "the shared bytes go whole, in a chunk";
  EXPECT_TRUE(run.p.hasWork()) << "room came";
  run.p.advance();
  EXPECT_EQ(source->rooms, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(run.p.hasWork());
}

TEST(ServerProtocol, AnAbandonedStreamDropsWhatWaitsAndCloses) {
  auto source = std::make_shared<PacedStream>();
  auto big = std::make_shared<const std::string>(std::string(kOutputHighWater + 1000, 'x'));
  std::weak_ptr<const std::string> watch = big;
  // Moved in, so after the first pull the queue is the only holder and watch shows when it lets
  // go.
  source->shared = std::move(big);
  PacedRun run(source);
  // With 1000 bytes gone the client is in the middle of a chunk, so dropping the rest means
  // closing the connection.
  run.p.output().consume(1000);  // a part went
  source->abandon = true;
  run.p.streamWoken();
  run.p.advance();
  EXPECT_EQ(source->detached, 1);
  EXPECT_EQ(run.p.end(), ConnectionEnd::Close);
  EXPECT_TRUE(run.p.output().empty()) << "the connection closes at once, without sending the rest";
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace pb::http
