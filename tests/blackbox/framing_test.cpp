// Other sites framing the page: every answer of the page route forbids foreign
// frames; the endpoints, the renders and the server's own refusals are as they
// were.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "blackbox/reliability_support.h"
#include "front/http/request_parser.h"
#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

namespace fs = std::filesystem;

// The line breaks on both sides make this match only a whole header line with exactly this value,
// not one with further directives.
const std::string kFrameAncestors = "\r\nContent-Security-Policy: frame-ancestors 'self'\r\n";
const std::string kFrameOptions = "\r\nX-Frame-Options: SAMEORIGIN\r\n";

// Masks the one header whose value changes from run to run, so that a whole answer can be compared
// with fixed text. A head without a Date line comes back unchanged, as the 400 and 431 cases need.
std::string withoutDate(std::string head) {
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(head, date, "\r\nDate: <date>\r\n");
}

// How many times `needle` stands in `text`.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Steps on by one character, not by the needle's length: two equal header lines in a row share
  // the line break between them, and a longer step would miss the second.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Sends each request of a table as raw text and checks the status and the frame headers; where the
// table holds a full answer, header order and body must match too.
TEST(Framing, PageAnswersForbidForeignFramesAndNothingElseChanges) {
  RunningHelper h;
  writeFile(h.web / "index.html", "<p>page</p>");
  // Two bytes long, which the range cases rely on: "0-0" takes the first byte (206), while "99-"
  // starts past the end (416).
  writeFile(h.web / "app.js", "0;");
  fs::create_directory(h.web / "dir");
  writeFile(h.web / "dir/a.txt", "a");
  writeFile(h.ipc / "renders/r.txt", "render");
  // Seven bytes, the Content-Length written out in the "state" case; change both together.
  writeFile(h.ipc / "state.json", "{\"v\":1}");
  // Shared by the cases that should pass the host check; "host refused" and "bad request" write
  // their own heads, with a foreign host and with none.
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string plain = "Content-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    const char* name;
    std::string method;
    std::string request;
    int status;
    bool framed;        // the answer carries the frame headers
    std::string exact;  // when not empty: the whole answer (date masked)
  } cases[] = {
      {"page", "GET", "GET / HTTP/1.1\r\n" + host + "\r\n", 200, true, ""},
      {"page, HEAD", "HEAD", "HEAD / HTTP/1.1\r\n" + host + "\r\n", 200, true, ""},
      {"page file", "GET", "GET /app.js HTTP/1.1\r\n" + host + "\r\n", 200, true, ""},
      {"page file, a range", "GET", "GET /app.js HTTP/1.1\r\n" + host + "Range: bytes=0-0\r\n\r\n", 206, true,
       ""},
      {"page file, not modified", "GET",
       "GET /app.js HTTP/1.1\r\n" + host + "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n", 304,
       true, ""},
      {"listing", "GET", "GET /dir/ HTTP/1.1\r\n" + host + "\r\n", 200, true, ""},
      {"folder without its slash", "GET", "GET /dir HTTP/1.1\r\n" + host + "\r\n", 301, true, ""},
      {"index.html by name", "GET", "GET /index.html HTTP/1.1\r\n" + host + "\r\n", 301, true, ""},
      {"missing file", "GET", "GET /none.html HTTP/1.1\r\n" + host + "\r\n", 404, true, ""},
      {"range not satisfiable", "GET", "GET /app.js HTTP/1.1\r\n" + host + "Range: bytes=99-\r\n\r\n", 416,
       true, ""},
      {"state", "GET", "GET /state HTTP/1.1\r\n" + host + "\r\n", 200, false,
       "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: application/json\r\nDate: "
       "<date>\r\nContent-Length: 7\r\n\r\n{\"v\":1}"},
      {"action", "POST", "POST /action?type=t HTTP/1.1\r\n" + host + "\r\n", 202, false,
       "HTTP/1.1 202 Accepted\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"action, wrong method", "GET", "GET /action HTTP/1.1\r\n" + host + "\r\n", 405, false,
       "HTTP/1.1 405 Method Not Allowed\r\n" + plain +
           "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 10\r\n\r\nPOST only\n"},
      {"render", "GET", "GET /renders/r.txt HTTP/1.1\r\n" + host + "\r\n", 200, false, ""},
      {"renders listing", "GET", "GET /renders/ HTTP/1.1\r\n" + host + "\r\n", 200, false, ""},
      {"missing render", "GET", "GET /renders/none HTTP/1.1\r\n" + host + "\r\n", 404, false, ""},
      {"host refused", "GET", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, false,
       "HTTP/1.1 403 Forbidden\r\n" + plain +
           "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 17\r\n\r\nhost not allowed\n"},
      {"bad request", "GET", "GET / HTTP/1.1\r\n\r\n", 400, false,
       "HTTP/1.1 400 Bad Request: missing required Host header\r\n" + plain +
           "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"head too large", "GET",
       "GET / HTTP/1.1\r\n" + host + "X: " + std::string(http::kMaxHeadBytes, 'x') + "\r\n\r\n", 431, false,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n" + plain +
           "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new connection for each case, because some answers, such as the 400 and the 431, carry
    // "Connection: close" and could not be followed by another request.
    HttpClient c(h.port);
    ASSERT_TRUE(c.send(k.request));
    // The method is needed to find the end of the answer: one to HEAD has no body, whatever its
    // Content-Length says.
    auto r = c.answer(k.method);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << r->head;
    // Exactly one, so a header sent twice fails as well as a missing one.
    EXPECT_EQ(count(r->head, kFrameAncestors), k.framed ? 1u : 0u) << r->head;
    EXPECT_EQ(count(r->head, kFrameOptions), k.framed ? 1u : 0u) << r->head;
    // A count of zero rules out only the exact lines above; searching for the bare names also
    // catches the headers with another value.
    if (!k.framed) {
      EXPECT_EQ(r->head.find("frame-ancestors"), std::string::npos) << r->head;
      EXPECT_EQ(r->head.find("X-Frame-Options"), std::string::npos) << r->head;
    }
    if (!k.exact.empty()) {
      // The head keeps its closing blank line, so head and body joined give the answer as it was
      // sent, apart from the date.
      EXPECT_EQ(withoutDate(r->head) + r->body, k.exact);
    }
  }
}

}  // namespace
}  // namespace pb::testing
