/*
 * Prepares the text around the parts of a multi-range answer. planByteranges builds the heads and
 * the tail with a boundary such as randomBoundary makes, and adds up the body length on the way.
 * The sender must write head, range bytes, next head and so on, then the tail, for that length to
 * be true.
 */
#include "front/files/multipart.h"

#include <pagebridge/base/clock.h>
#include <pagebridge/base/hex.h>
#include <pagebridge/base/random_bytes.h>

namespace pb::files {

std::string randomBoundary() {
  unsigned char bytes[30];
  const size_t got = fillRandomBytes(bytes, sizeof bytes);
  if (got < sizeof bytes) {
    // A boundary only has to be unlikely to occur in the file; the clock will do.
    const int64_t now = systemClock().wallNanos();
    const uint64_t seconds = static_cast<uint64_t>(now / kNanosPerSecond);
    uint64_t x = static_cast<uint64_t>(now % kNanosPerSecond) ^ (seconds << 30);
    // Starts at `got`, so the random bytes already delivered are kept.
    for (size_t i = got; i < sizeof bytes; ++i) {
      x += 0x9E3779B97F4A7C15ull;
      uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
      bytes[i] = static_cast<unsigned char>(z >> 56);
    }
  }
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) appendHex(out, b, 2);
  return out;
}

ByterangesBody planByteranges(const std::vector<ByteRange>& ranges, int64_t size, std::string_view partType,
                              const std::string& boundary) {
  ByterangesBody body;
  body.contentType = "multipart/byteranges; boundary=" + boundary;
  body.heads.reserve(ranges.size());
  const std::string total = std::to_string(size);
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    std::string head;
    // The line break before later delimiters ends the preceding part's bytes; the first part has
    // nothing to end.
    head.append(i == 0 ? "--" : "\r\n--").append(boundary).append("\r\n");
    head.append("Content-Range: bytes ").append(std::to_string(r.start)).append("-");
    // The last position is inclusive: start 0 and length 500 give "0-499". A range must therefore
    // hold at least one byte.
    head.append(std::to_string(r.start + r.length - 1)).append("/").append(total).append("\r\n");
    head.append("Content-Type: ").append(partType).append("\r\n\r\n");
    body.length += static_cast<int64_t>(head.size()) + r.length;
    body.heads.push_back(std::move(head));
  }
  body.tail.append("\r\n--").append(boundary).append("--\r\n");
  body.length += static_cast<int64_t>(body.tail.size());
  return body;
}

}  // namespace pb::files
