// The Range request header (RFC 9110 section 14.2): "bytes=" ranges resolved
// against a file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pb::files {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;  // at least 1; start + length never exceeds the size
  bool operator==(const ByteRange&) const = default;
};

// Beyond this many satisfiable ranges a request is answered with the whole file:
// each part costs a header of its own, and no real client asks for so many.
inline constexpr size_t kMaxRanges = 100;

struct RangeSet {
  enum Status { ok, malformed, noOverlap };
  Status status = ok;
  // The satisfiable ranges in request order, unmerged; empty when `tooMany`.
  std::vector<ByteRange> ranges;
  bool tooMany = false;  // more than kMaxRanges satisfiable ranges were asked for
};

// Parses `header` (the Range value) for a file of `size` bytes. Anything but the
// unit "bytes=" followed by at least one range is malformed, as is a
// last-pos below its first-pos. Positions past the end are clamped; numbers too
// large for 64 bits count as the largest. A range starting at or past the end,
// or a zero suffix, is unsatisfiable and dropped; when every range is,
// the answer is noOverlap.
RangeSet parseRange(std::string_view header, int64_t size);

// Whether the ranges together hold more bytes than the file (no overflow).
bool rangesExceedSize(const std::vector<ByteRange>& ranges, int64_t size);

}  // namespace pb::files
