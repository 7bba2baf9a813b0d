/*
 * Tests how a multipart/byteranges answer is planned from the ranges and the file size alone: a
 * head for each range, a tail and the exact total length, with a random boundary to separate the
 * parts.
 */
#include "front/files/multipart.h"

#include <gtest/gtest.h>

#include <string>

namespace pb::files {
namespace {

TEST(Byteranges, PlansPartsAndExactLength) {
  std::string boundary = randomBoundary();
  // Each pair is a start and a count, so {5, 2} becomes 5-6 and {0, 1} becomes 0-0.
  ByterangesBody body = planByteranges({{5, 2}, {0, 1}}, 10, "text/plain; charset=utf-8", boundary);
  EXPECT_EQ(body.contentType, "multipart/byteranges; boundary=" + boundary);
  ASSERT_EQ(body.heads.size(), 2u);
  EXPECT_EQ(
      body.heads[0],
      "--" + boundary + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(body.heads[1],
            "\r\n--" + boundary +
                "\r\nContent-Range: bytes 0-0/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(body.tail, "\r\n--" + boundary + "--\r\n");
  // The 3 is the 2 + 1 bytes of the ranges themselves.
  EXPECT_EQ(body.length,
            static_cast<int64_t>(body.heads[0].size() + body.heads[1].size() + body.tail.size()) + 3);
}

TEST(Byteranges, BoundaryIsSixtyRandomHexDigits) {
  std::string a = randomBoundary(), b = randomBoundary();
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace pb::files
