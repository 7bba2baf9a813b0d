/*
 * Pins down how a Range header becomes byte ranges for a file of known size. parseRange sorts a
 * header into usable, well-formed but outside the file, or malformed, and clamps what it keeps to
 * the file. Two further tests cover the cap on the number of ranges and the comparison of their
 * total length with the size.
 */
#include "front/files/byte_range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pb::files {
namespace {

using Ranges = std::vector<ByteRange>;

TEST(ParseRange, ResolvesAgainstTheSize) {
  struct Case {
    const char* name;
    const char* header;
    int64_t size;
    // A bad element anywhere makes the whole header malformed, even after a good one, while one
    // that merely lies past the end is dropped. noOverlap is for a well-formed header with nothing
    // left.
    RangeSet::Status status;
    // Start and length, not start and end: `bytes=2-5` gives {2, 4}, and the suffix `bytes=-3` of
    // 10 bytes gives {7, 3}.
    Ranges want;
  } cases[] = {
      {"first byte", "bytes=0-0", 10, RangeSet::ok, {{0, 1}}},
      {"closed", "bytes=2-5", 10, RangeSet::ok, {{2, 4}}},
      {"open-ended", "bytes=7-", 10, RangeSet::ok, {{7, 3}}},
      {"suffix", "bytes=-3", 10, RangeSet::ok, {{7, 3}}},
      {"suffix longer than the file", "bytes=-30", 10, RangeSet::ok, {{0, 10}}},
      {"last-pos past the end clamps", "bytes=5-100", 10, RangeSet::ok, {{5, 5}}},
      {"several in request order", "bytes=5-6,0-1", 10, RangeSet::ok, {{5, 2}, {0, 2}}},
      {"overlapping kept apart", "bytes=0-4,2-6", 10, RangeSet::ok, {{0, 5}, {2, 5}}},
      {"list whitespace and empty elements", "bytes= 0-1 ,, \t3-4,", 10, RangeSet::ok, {{0, 2}, {3, 2}}},
      {"unsatisfiable one dropped", "bytes=20-30,1-2", 10, RangeSet::ok, {{1, 2}}},
      {"huge last-pos saturates", "bytes=3-99999999999999999999999", 10, RangeSet::ok, {{3, 7}}},
      {"huge suffix saturates", "bytes=-99999999999999999999999", 10, RangeSet::ok, {{0, 10}}},
      {"start past the end", "bytes=10-", 10, RangeSet::noOverlap, {}},
      {"all past the end", "bytes=10-11,20-", 10, RangeSet::noOverlap, {}},
      {"huge start", "bytes=99999999999999999999999-", 10, RangeSet::noOverlap, {}},
      {"zero suffix", "bytes=-0", 10, RangeSet::noOverlap, {}},
      {"empty file", "bytes=0-", 0, RangeSet::noOverlap, {}},
      {"suffix of an empty file", "bytes=-5", 0, RangeSet::noOverlap, {}},
      {"other unit", "items=0-1", 10, RangeSet::malformed, {}},
      {"unit in capitals", "Bytes=0-1", 10, RangeSet::malformed, {}},
      {"no ranges", "bytes=", 10, RangeSet::malformed, {}},
      {"only commas", "bytes=,,", 10, RangeSet::malformed, {}},
      {"no dash", "bytes=5", 10, RangeSet::malformed, {}},
      {"dash alone", "bytes=-", 10, RangeSet::malformed, {}},
      {"last before first", "bytes=5-4", 10, RangeSet::malformed, {}},
      {"last before first past the end", "bytes=20-15", 10, RangeSet::malformed, {}},
      {"negative suffix", "bytes=--5", 10, RangeSet::malformed, {}},
      {"plus sign", "bytes=+1-2", 10, RangeSet::malformed, {}},
      {"letters", "bytes=a-b", 10, RangeSet::malformed, {}},
      {"malformed after a good one", "bytes=0-1,x", 10, RangeSet::malformed, {}},
      {"malformed after an unsatisfiable one", "bytes=20-,x-", 10, RangeSet::malformed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeSet got = parseRange(c.header, c.size);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.ranges, c.want);
    EXPECT_FALSE(got.tooMany);
  }
}

TEST(ParseRange, ManyRangesAreRefusedWithoutStoringThem) {
  std::string header = "bytes=0-0";
  for (size_t i = 1; i < kMaxRanges; ++i)
    header.append(",").append(std::to_string(i)).append("-").append(std::to_string(i));
  RangeSet atLimit = parseRange(header, 1000);
  EXPECT_EQ(atLimit.ranges.size(), kMaxRanges);
  EXPECT_FALSE(atLimit.tooMany);

  header += ",5-5";
  RangeSet over = parseRange(header, 1000);
  // Going over the cap keeps the status ok with no ranges, so a caller has to look at tooMany
  // before it uses the list.
  EXPECT_EQ(over.status, RangeSet::ok);
  EXPECT_TRUE(over.tooMany);
  EXPECT_TRUE(over.ranges.empty());
}

TEST(RangesExceedSize, ComparesTheSumWithoutOverflow) {
  const int64_t big = INT64_MAX;
  EXPECT_FALSE(rangesExceedSize({{0, 5}, {5, 5}}, 10));
  // Lengths are added even where ranges overlap: 6 + 5 = 11 exceeds 10, though just 9 distinct
  // bytes are covered. A sum equal to the size, as above, does not exceed it.
  EXPECT_TRUE(rangesExceedSize({{0, 6}, {4, 5}}, 10));
  // A wrapping 64-bit sum of these three would come to INT64_MAX - 2, which looks small enough to
  // fit.
  EXPECT_TRUE(rangesExceedSize({{0, big}, {0, big}, {0, big}}, big));
  EXPECT_FALSE(rangesExceedSize({}, 0));
}

}  // namespace
}  // namespace pb::files
