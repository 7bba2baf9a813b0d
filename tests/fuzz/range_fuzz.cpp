// Range header parser: every accepted range lies inside the file, and the
// answer's shape matches its status.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "front/files/byte_range.h"

using pb::files::ByteRange;
using pb::files::RangeSet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte picks the file size: small sizes make overlaps likely, the
  // eight bytes after it reach the edges of 64 bits.
  int64_t fileSize = data[0];
  size_t skip = 1;
  if (data[0] == 0xFF && size >= 9) {
    uint64_t raw;
    memcpy(&raw, data + 1, 8);
    fileSize = static_cast<int64_t>(raw >> 1);
    skip = 9;
  }
  std::string_view header(reinterpret_cast<const char*>(data) + skip, size - skip);
  RangeSet set = pb::files::parseRange(header, fileSize);

  if (set.status != RangeSet::ok && (!set.ranges.empty() || set.tooMany)) abort();
  if (set.status == RangeSet::ok && set.ranges.empty() != set.tooMany) abort();
  if (set.ranges.size() > pb::files::kMaxRanges) abort();
  if (set.status != RangeSet::malformed && header.substr(0, 6) != "bytes=") abort();
  __int128 sum = 0;
  for (const ByteRange& r : set.ranges) {
    if (r.start < 0 || r.length < 1 || r.start >= fileSize || r.length > fileSize - r.start) abort();
    sum += r.length;
  }
  if (pb::files::rangesExceedSize(set.ranges, fileSize) != (sum > fileSize)) abort();
  return 0;
}
