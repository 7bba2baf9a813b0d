/*
 * Feeds chunked bodies to ChunkedDecoder and compares the state it ends in, the decoded bytes and
 * how much input it took. Each table case is decoded once for every place the input can be cut in
 * two, so the decoder has to carry its position across calls. A separate test runs it without an
 * output string and calls it again after the end.
 */
#include "front/http/chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace pb::http {
namespace {

struct Outcome {
  ChunkedDecoder::State state;
  size_t used;
  std::string data;
};

// Decodes `in` as two pieces cut at `split`. feed() reports the bytes taken by that one call, so
// the two counts are added; the second piece is offered only while the decoder still wants more.
Outcome decode(std::string_view in, size_t split) {
  ChunkedDecoder d;
  Outcome o{ChunkedDecoder::State::NeedMore, 0, ""};
  size_t used = 0;
  o.state = d.feed(in.substr(0, split), &used, &o.data);
  o.used = used;
  if (o.state == ChunkedDecoder::State::NeedMore) {
    o.state = d.feed(in.substr(split), &used, &o.data);
    o.used += used;
  }
  EXPECT_EQ(d.dataBytes(), o.data.size());
  return o;
}

const char* name(ChunkedDecoder::State s) {
  switch (s) {
    case ChunkedDecoder::State::NeedMore:
      return "need more";
    case ChunkedDecoder::State::Done:
      return "done";
    case ChunkedDecoder::State::Failed:
      return "failed";
  }
  return "?";
}

TEST(ChunkedDecoder, DecodesOrRefuses) {
  struct Case {
    const char* name;
    std::string input;
    const char* state;
    std::string data;  // for done: the decoded bytes
    size_t rest;       // for done: bytes after the body
  } cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "done", "hello", 0},
      {"hex sizes either case", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", "done",
       "0123456789abcdefghijk", 0},
      {"extension and blanks", "3 ;name=\"v\"\t\r\nabc\r\n000;x\r\n\r\n", "done", "abc", 0},
      {"trailer fields", "1\r\nz\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\nGET", "done", "z", 3},
      {"next request follows", "0\r\n\r\nGET / HTTP/1.1\r\n", "done", "", 16},
      {"data with CRLF inside", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "done", "\r\n\r\n", 0},
      {"unfinished", "5\r\nhel", "need more", "", 0},
      {"no final CRLF yet", "0\r\n", "need more", "", 0},
      {"no size", "\r\nabc", "failed", "", 0},
      {"not hex", "g\r\n", "failed", "", 0},
      {"negative", "-1\r\n", "failed", "", 0},
      {"bare LF after size", "1\nz\r\n0\r\n\r\n", "failed", "", 0},
      {"data longer than size", "1\r\nzz\r\n0\r\n\r\n", "failed", "", 0},
      {"bare LF after data", "1\r\nz\n0\r\n\r\n", "failed", "", 0},
      {"control byte in extension", "1;\x01\r\nz\r\n", "failed", "", 0},
      {"size overflow", "8000000000000000\r\n", "failed", "", 0},
      {"largest size", "7fffffffffffffff\r\nab", "need more", "", 0},
      {"size line too long", "1;" + std::string(5000, 'x') + "\r\n", "failed", "", 0},
      {"bare LF ending trailer", "0\r\nX: 1\n\r\n", "failed", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ends are included: a split of 0 makes the first piece empty, and a split at the full
    // size makes the second one empty.
    for (size_t split = 0; split <= c.input.size(); ++split) {
      Outcome o = decode(c.input, split);
      ASSERT_STREQ(name(o.state), c.state) << "split at " << split;
      if (o.state == ChunkedDecoder::State::Done) {
        ASSERT_EQ(o.data, c.data) << "split at " << split;
        // For "next request follows" the input is 21 bytes and the body takes 5, which leaves the
        // 16 bytes of the request line.
        ASSERT_EQ(c.input.size() - o.used, c.rest) << "split at " << split;
      }
      if (o.state == ChunkedDecoder::State::NeedMore) {
        // A decoder that wants more has taken all it was given, so the caller has nothing to offer
        // again.
        ASSERT_EQ(o.used, c.input.size());
      }
    }
  }
}

TEST(ChunkedDecoder, CountsWithoutCopying) {
  ChunkedDecoder d;
  size_t used = 0;
  // Chunk sizes are hexadecimal: 400 is 1024 bytes.
  std::string body = "400\r\n" + std::string(1024, 'q') + "\r\n0\r\n\r\n";
  EXPECT_EQ(d.feed(body, &used), ChunkedDecoder::State::Done);
  EXPECT_EQ(d.dataBytes(), 1024u);
  EXPECT_EQ(used, body.size());
  // Nothing after the end is taken.
  EXPECT_EQ(d.feed("more", &used), ChunkedDecoder::State::Done);
  EXPECT_EQ(used, 0u);
}

}  // namespace
}  // namespace pb::http
