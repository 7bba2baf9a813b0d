/*
 * Drives the HTTP request parser with a shared table of heads and compares the outcome as text: a
 * one-line description of an accepted request, the exact bytes of the answer to a refused one, or
 * a note that more input is needed. The same table is run whole, cut in two at each position, and
 * through one parser reset between requests, so a case added to it is covered in all three ways.
 * The parser is given the buffer from its start on each call, not just the new bytes. A last test
 * trickles in a head that doesn't end.
 */
#include "front/http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace pb::http {
namespace {

// One line per parsed head, or the exact bytes answered for a refused one.
std::string describe(RequestParser& p, size_t inputSize) {
  // Parsing an empty view reports the outcome already reached, so the caller must first have had a
  // result other than NeedMore. A refused request has no head worth describing, so its answer is
  // returned instead.
  if (p.parse({}) == RequestParser::Status::Failed) return std::string(refusalAnswer(p.fault()));
  RequestHead& h = p.head();
  const Request& r = h.request;
  std::string s = r.method + " target=" + r.target + " path=" + r.path;
  // The raw path is set when the decoded path alone would lose something: /a%2fb decodes to /a/b,
  // which reads as two segments, so the raw form is kept. /a%20b has the usual escaping and shows
  // none.
  if (!r.rawPath.empty()) s += " raw=" + r.rawPath;
  // The flag is tested, not the text, so that a target of /? shows an empty query and / shows no
  // query at all.
  if (r.hasQuery) s += " query=" + r.query;
  // The length reads -1 for a chunked body, whose size isn't known from the head. A later minor
  // version such as 1.7 is reported as 1.1.
  s += " 1." + std::to_string(r.versionMinor) + " host=" + r.host + " len=" + std::to_string(r.contentLength);
  if (h.chunked) s += " chunked";
  if (h.wantsClose) s += " close";
  if (h.wantsKeepAlive10) s += " keep-alive";
  if (h.expectContinue) s += " continue";
  if (h.expectOther) s += " expect";
  // Fields are listed in order of arrival with names in canonical case and values trimmed, so
  // reordering or merging duplicates shows up as a difference.
  for (const auto& f : r.headers.fields()) s += " [" + f.name + ": " + f.value + "]";
  // What follows the head is left for the caller: after a POST head with the body hello, the
  // result ends in rest=5.
  if (p.consumed() != inputSize) s += " rest=" + std::to_string(inputSize - p.consumed());
  return s;
}

// Parses `input` whole; NeedMore reads "need more".
std::string parseWhole(std::string_view input) {
  RequestParser p;
  if (p.parse(input) == RequestParser::Status::NeedMore) return "need more";
  return describe(p, input.size());
}

// Refusals are compared byte for byte. They carry no Content-Length, so the client finds the end
// of the body by the connection closing, which the Connection field announces.
constexpr std::string_view kBad =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kNoHost =
    "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: missing required Host header";
constexpr std::string_view kBadHost =
    "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: malformed Host header";
constexpr std::string_view kBadName =
    "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: invalid header name";
constexpr std::string_view kBadValue =
    "HTTP/1.1 400 Bad Request: invalid header value\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: invalid header value";
constexpr std::string_view kBadVersion =
    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "505 HTTP Version Not Supported: unsupported protocol version";
// The body here differs from the status line, unlike in the other refusals, so it can't be built
// from the status text alone.
constexpr std::string_view kBadCoding =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nUnsupported transfer encoding";
constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

struct Case {
  const char* name;
  // A std::string rather than a literal pointer, because one input holds a NUL byte and others are
  // padded to a computed length.
  std::string input;
  std::string want;
};

// Content-Length takes digits alone: 005 is 5, while +1 and the list 1, 1 are refused.
// 9223372036854775808 is one more than a signed 64-bit number can hold and is refused as well.
// Repeated fields are compared as trimmed text, not as numbers, so 3 and 3 with blanks around it
// agree, but 1 and 01 don't. On HTTP/1.1 a chunked coding makes the length irrelevant, even a bad
// one; on HTTP/1.0 the coding is ignored and the length counts.
std::vector<Case> cases() {
  // Where a head has two faults, the expected answer fixes which check comes first. A missing Host
  // beats a bad field name, a bad name beats a bad value even on a later line, and a bad length
  // beats an unsupported version. That version in turn beats a missing Host, as HTTP/0.9 without
  // one gets 505. A broken request line is refused as soon as it ends, without waiting for the
  // headers.
  return {
      {"plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET target=/ path=/ 1.1 host=a len=0 [Host: a]"},
      {"escaped space and query", "GET /a%20b?x=1&y HTTP/1.1\r\nHost: h:80\r\n\r\n",
       "GET target=/a%20b?x=1&y path=/a b query=x=1&y 1.1 host=h:80 len=0 [Host: h:80]"},
      {"escaped slash kept raw", "GET /a%2fb HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET target=/a%2fb path=/a/b raw=/a%2fb 1.1 host=a len=0 [Host: a]"},
      {"needless escape kept raw", "GET /%73tate HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET target=/%73tate path=/state raw=/%73tate 1.1 host=a len=0 [Host: a]"},
      {"raw non-ASCII not kept", "GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET target=/\xc3\xa9 path=/\xc3\xa9 1.1 host=a len=0 [Host: a]"},
      {"quote not a valid escaping", "GET /a\"b HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET target=/a\"b path=/a\"b 1.1 host=a len=0 [Host: a]"},
      {"empty query", "GET /? HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET target=/? path=/ query= 1.1 host=a len=0 [Host: a]"},
      {"number sign stays in path", "GET /a#b?c HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET target=/a#b?c path=/a#b query=c 1.1 host=a len=0 [Host: a]"},
      {"double slash is a path", "GET //state HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET target=//state path=//state 1.1 host=a len=0 [Host: a]"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       "OPTIONS target=* path=* 1.1 host=a len=0 [Host: a]"},
      {"1.0 needs no host and closes", "GET / HTTP/1.0\r\n\r\n", "GET target=/ path=/ 1.0 host= len=0 close"},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "GET target=/ path=/ 1.0 host= len=0 keep-alive [Connection: Keep-Alive]"},
      {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       "GET target=/ path=/ 1.0 host= len=0 close [Connection: keep-alive, close]"},
      {"1.1 close token", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, CLOSE\r\n\r\n",
       "GET target=/ path=/ 1.1 host=a len=0 close [Host: a] [Connection: Upgrade, CLOSE]"},
      {"later minor version", "GET / HTTP/1.7\r\nHost: a\r\n\r\n",
       "GET target=/ path=/ 1.1 host=a len=0 [Host: a]"},
      {"bare LF lines", "GET / HTTP/1.1\nHost: a\n\n", "GET target=/ path=/ 1.1 host=a len=0 [Host: a]"},
      {"empty lines before the request", "\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET target=/ path=/ 1.1 host=a len=0 [Host: a]"},
      {"names canonical, values trimmed",
       "get / HTTP/1.1\r\nhost:a\r\nx-my-HEADER: \t v  v \t\r\ncontent-type:\r\n\r\n",
       "get target=/ path=/ 1.1 host=a len=0 [Host: a] [X-My-Header: v  v] [Content-Type: ]"},
      {"obs-text in a value", "GET / HTTP/1.1\r\nHost: a\r\nX: \xff\t\x80\r\n\r\n",
       "GET target=/ path=/ 1.1 host=a len=0 [Host: a] [X: \xff\t\x80]"},
      {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET target=/ path=/ 1.1 host= len=0 [Host: ]"},
      {"bracketed host", "GET / HTTP/1.1\r\nHost: [::1]:9423\r\n\r\n",
       "GET target=/ path=/ 1.1 host=[::1]:9423 len=0 [Host: [::1]:9423]"},
      {"content length", "POST /action HTTP/1.1\r\nHost: a\r\nContent-Length: 005\r\n\r\nhello",
       "POST target=/action path=/action 1.1 host=a len=5 [Host: a] [Content-Length: 005] rest=5"},
      {"equal content lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length:  3 \r\n\r\n",
       "POST target=/ path=/ 1.1 host=a len=3 [Host: a] [Content-Length: 3] [Content-Length: 3]"},
      {"chunked wins over a bad length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\nTransfer-Encoding: Chunked\r\n\r\n",
       "POST target=/ path=/ 1.1 host=a len=-1 chunked [Host: a] [Content-Length: x] [Transfer-Encoding: "
       "Chunked]"},
      {"1.0 ignores transfer coding",
       "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n",
       "POST target=/ path=/ 1.0 host= len=2 close [Transfer-Encoding: gzip] [Content-Length: 2]"},
      {"expect continue", "PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
       "PUT target=/ path=/ 1.1 host=a len=1 continue [Host: a] [Expect: 100-Continue] [Content-Length: 1]"},
      {"other expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: teapot\r\n\r\n",
       "GET target=/ path=/ 1.1 host=a len=0 expect [Host: a] [Expect: teapot]"},
      {"empty expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect:\r\n\r\n",
       "GET target=/ path=/ 1.1 host=a len=0 [Host: a] [Expect: ]"},
      {"pipelined bytes left", "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /",
       "GET target=/ path=/ 1.1 host=a len=0 [Host: a] rest=5"},
      {"incomplete head", "GET / HTTP/1.1\r\nHost: a\r\n", "need more"},
      {"incomplete line", "GET / HTTP/1", "need more"},

      {"no spaces", "GET\r\n\r\n", std::string(kBad)},
      {"one space", "GET /\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"double space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"method not a token", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"lower-case protocol", "GET / http/1.1\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"two-digit version", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"trailing blank", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", std::string(kBad)},
      {"stray CR", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"absolute form", "GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"authority form", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"empty target", "GET  HTTP/1.1\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"asterisk with query", "OPTIONS *?x HTTP/1.1\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n"), std::string(kBad)},
      {"DEL in query", "GET /?a\x7f HTTP/1.1\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"cut escape", "GET /a%4 HTTP/1.1\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"bad request line before headers end", "BAD\r\n", std::string(kBad)},
      {"line without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", std::string(kBad)},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", std::string(kBad)},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", std::string(kBad)},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", std::string(kBad)},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", std::string(kBad)},
      {"listed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1, 1\r\n\r\n", std::string(kBad)},
      {"huge length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n",
       std::string(kBad)},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 01\r\n\r\n",
       std::string(kBad)},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", std::string(kNoHost)},
      {"missing host beats a bad name", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", std::string(kNoHost)},
      {"host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", std::string(kBadHost)},
      {"host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", std::string(kBadHost)},
      {"name with a blank", "GET / HTTP/1.1\r\nHost: a\r\nMy Header: x\r\n\r\n", std::string(kBadName)},
      {"blank before colon", "GET / HTTP/1.1\r\nHost: a\r\nX-A : x\r\n\r\n", std::string(kBadName)},
      {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", std::string(kBadName)},
      {"name before value fault", "GET / HTTP/1.1\r\nHost: a\r\nX(: x\r\nY: \x01\r\n\r\n",
       std::string(kBadName)},
      {"NUL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a" + std::string(1, '\0') + "z\r\n\r\n",
       std::string(kBadValue)},
      {"CR inside value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", std::string(kBadValue)},
      {"version 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", std::string(kBadVersion)},
      {"version 0.9 without host", "GET / HTTP/0.9\r\n\r\n", std::string(kBadVersion)},
      {"length checked before version", "GET / HTTP/2.0\r\nContent-Length: x\r\n\r\n", std::string(kBad)},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       std::string(kBadCoding)},
      {"coding list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       std::string(kBadCoding)},
      {"two coding fields",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::string(kBadCoding)},
      {"empty coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", std::string(kBadCoding)},
      {"request line too long", "GET /" + std::string(kMaxHeadBytes, 'a'), std::string(kTooLarge)},
      {"headers too long", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       std::string(kTooLarge)},
      // 23 bytes besides the filler: the last case's head is exactly kMaxHeadBytes long,
      // so the size check passes and the missing Host is what is left.
      {"head ends one byte too late",
       "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes - 22, 'a') + "\r\n\r\n", std::string(kTooLarge)},
      {"head ends at the limit", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes - 23, 'a') + "\r\n\r\n",
       std::string(kNoHost)},
  };
}

TEST(RequestParser, ParsesOrRefusesExactly) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseWhole(c.input), c.want);
  }
}

// Feeding the bytes in two pieces, split anywhere, gives what feeding them whole gives.
TEST(RequestParser, SameResultAtEverySplitPoint) {
  for (auto& c : cases()) {
    // The loop below starts a new parser for each split, so its cost grows with the square of the
    // input length. The heads padded to the size limit would make it slow.
    if (c.input.size() > 4096) continue;
    SCOPED_TRACE(c.name);
    const std::string whole = parseWhole(c.input);
    // Both ends count: at 0 the first piece is empty, and at the full size the first call already
    // has everything.
    for (size_t k = 0; k <= c.input.size(); ++k) {
      RequestParser p;
      // If this piece isn't enough, the next call passes the whole input again from its start; the
      // parser remembers how far it got.
      RequestParser::Status first = p.parse(std::string_view(c.input).substr(0, k));
      std::string got;
      if (first != RequestParser::Status::NeedMore) {
        // The first piece can settle the matter early, for example when the cut falls between a
        // head and the pipelined bytes behind it. The full input size is passed even so, because
        // the rest count must come out as in the whole parse, though the parser hasn't seen those
        // bytes.
        got = describe(p, c.input.size());
      } else if (p.parse(c.input) == RequestParser::Status::NeedMore) {
        got = "need more";
      } else {
        got = describe(p, c.input.size());
      }
      ASSERT_EQ(got, whole) << "split at " << k;
    }
  }
}

// A parser reset after any request, good or refused, parses the next one as a new
// parser would: nothing of the earlier request (fields, flags, query, raw path) remains.
TEST(RequestParser, ResetParserMatchesNewOne) {
  const auto all = cases();
  // Declared outside the loops on purpose, so that it carries state from case to case and the
  // resets have something to clear.
  RequestParser reused;
  for (size_t i = 0; i < all.size(); ++i) {
    // Each case is parsed after itself, after its successor in the table and after the one seven
    // places on, wrapping at the end. This mixes good, refused and unfinished predecessors without
    // trying all pairs.
    for (size_t before : {i, (i + 1) % all.size(), (i + 7) % all.size()}) {
      SCOPED_TRACE(std::string(all[before].name) + " then " + all[i].name);
      reused.reset();
      (void)reused.parse(all[before].input);
      // This is the reset under test. The one before it just clears what the previous round left,
      // so that the trace names the true predecessor.
      reused.reset();
      std::string got = reused.parse(all[i].input) == RequestParser::Status::NeedMore
                            ? "need more"
                            : describe(reused, all[i].input.size());
      // The expected text comes from a new parser, not from the table, so this fails for leftovers
      // alone and not for a wrong entry in want.
      ASSERT_EQ(got, parseWhole(all[i].input));
    }
  }
}

TEST(RequestParser, ByteByByteLargeHeadStillTooLarge) {
  // Trickled input reparses nothing, so a head at the limit stays cheap to feed.
  std::string input = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (input.size() < kMaxHeadBytes) input += "X-Filler: 0123456789abcdef\r\n";
  // Each line fed in is valid and no blank line ends the head, so size is the one ground for
  // refusing it. A filler line is 28 bytes, so the input passes the limit by 27 bytes at most.
  RequestParser p;
  RequestParser::Status st = RequestParser::Status::NeedMore;
  // The prefix grows by seven bytes a call, so the cuts drift through the 28-byte lines at
  // different places, including inside a name or value. The loop stops at the first outcome other
  // than NeedMore.
  for (size_t k = 1; k <= input.size() && st == RequestParser::Status::NeedMore; k += 7) {
    st = p.parse(std::string_view(input).substr(0, k));
  }
  // Steps of seven can jump over the full length, so the last few bytes are offered here before
  // the result is judged.
  if (st == RequestParser::Status::NeedMore) st = p.parse(input);
  ASSERT_EQ(st, RequestParser::Status::Failed);
  EXPECT_EQ(p.fault(), RequestFault::HeadTooLarge);
}

}  // namespace
}  // namespace pb::http
