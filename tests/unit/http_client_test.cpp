/*
 * Checks the reading of HTTP answers out of raw bytes. takeAnswer cuts one answer off the front of
 * a string, given the request's method and whether the peer has closed, and leaves what follows in
 * place. splitAnswers does so over a row of answers, one method per request, and headerValue looks
 * fields up in a head.
 */
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <string>

namespace pb::testing {
namespace {

TEST(TakeAnswer, FramesAnswersTheWayHttpDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* method;
    int status;
    Framing framing;
    std::string body;
    std::string rest;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcNEXT", "GET", 200, Framing::Length,
       "abc", "NEXT"},
      {"field name in another case", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  2 \r\n\r\nab", "GET", 200,
       Framing::Length, "ab", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\nNEXT", "GET",
       200, Framing::Chunked, "abcde", "NEXT"},
      {"chunked with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX: y\r\n\r\n", "GET",
       200, Framing::Chunked, "0123456789", ""},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       "GET", 200, Framing::Chunked, "a", ""},
      {"to the close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", "GET", 200,
       Framing::ToClose, "all of it", ""},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nNEXT", "HEAD", 200, Framing::None, "",
       "NEXT"},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nNEXT", "GET", 304,
       Framing::None, "", "NEXT"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nNEXT", "GET", 204, Framing::None, "", "NEXT"},
      {"1xx has no body", "HTTP/1.1 100 Continue\r\n\r\nNEXT", "POST", 100, Framing::None, "", "NEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every cut short of the whole answer needs more, unless the close ends it.
    const size_t whole = c.bytes.size() - c.rest.size();
    // With the connection still open, a partial answer must give NeedMore and leave the input
    // untouched, so a caller can append bytes and try again. A to-the-close body needs more at
    // each of these cuts, even once its head is whole.
    for (size_t cut = 0; cut < whole; ++cut) {
      std::string part = c.bytes.substr(0, cut);
      HttpAnswer a;
      ASSERT_EQ(takeAnswer(part, c.method, false, a), Take::NeedMore) << cut;
      EXPECT_EQ(part, c.bytes.substr(0, cut));
    }
    std::string in = c.bytes;
    HttpAnswer a;
    ASSERT_EQ(takeAnswer(in, c.method, true, a), Take::Done);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.framing, c.framing);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(in, c.rest);
    // The head includes the blank line that ends it, hence the 4 bytes added for "\r\n\r\n".
    EXPECT_EQ(a.head, c.bytes.substr(0, c.bytes.find("\r\n\r\n") + 4));
  }
}

TEST(TakeAnswer, RefusesWhatIsNoAnswer) {
  for (std::string bytes :
       {std::string("HTTP/2 200 OK\r\n\r\n"), std::string("hello world\r\n\r\n"),
        std::string("HTTP/1.1 2x0 OK\r\n\r\n"), std::string("HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n"),
        std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")}) {
    SCOPED_TRACE(bytes);
    HttpAnswer a;
    // Malformed bytes must give Bad rather than NeedMore, or a reader would go on waiting for
    // bytes that cannot help.
    EXPECT_EQ(takeAnswer(bytes, "GET", true, a), Take::Bad);
  }
}

TEST(SplitAnswers, KeepsWhatFollowsTheLastWholeAnswer) {
  const std::string two =
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"
      "HTTP/1.1 304 Not Modified\r\n\r\n";
  // The 304 carries no body, so the third answer starts right after its head. That one promises 9
  // bytes and has 5, so it stays in rest whole, head included.
  SplitAnswers split =
      splitAnswers(two + "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", {"GET", "GET", "GET"});
  ASSERT_EQ(split.answers.size(), 2u);
  EXPECT_EQ(split.answers[0].body, "a");
  EXPECT_EQ(split.answers[1].status, 304);
  EXPECT_EQ(split.rest, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort");
}

TEST(HeaderValue, FindsFieldsByNameInAnyCase) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type:  text/plain \r\nX-Empty:\r\nVary: a\r\n\r\n";
  EXPECT_EQ(headerValue(head, "content-type"), "text/plain");
  EXPECT_EQ(headerValue(head, "VARY"), "a");
  // An empty field and a missing one both give an empty string, so the result alone does not tell
  // them apart.
  EXPECT_EQ(headerValue(head, "X-Empty"), "");
  EXPECT_EQ(headerValue(head, "Missing"), "");
  EXPECT_EQ(headerValue(head, "HTTP/1.1 200 OK"), "");
}

}  // namespace
}  // namespace pb::testing
