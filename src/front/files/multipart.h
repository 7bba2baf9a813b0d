// The multipart/byteranges body (RFC 9110 section 14.6) for a file sent in
// several ranges: the text around each part, planned before anything is sent
// so that the exact Content-Length is known.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "front/files/byte_range.h"

namespace pb::files {

// 60 random lower-case hex digits (30 bytes from the system's generator).
std::string randomBoundary();

struct ByterangesBody {
  std::string contentType;         // "multipart/byteranges; boundary=..."
  std::vector<std::string> heads;  // the delimiter and part headers before each range's bytes
  std::string tail;                // the closing delimiter
  int64_t length = 0;              // every head, range and the tail together
};

// Parts in the order of `ranges`, each with Content-Range and Content-Type
// `partType` for a file of `size` bytes.
ByterangesBody planByteranges(const std::vector<ByteRange>& ranges, int64_t size, std::string_view partType,
                              const std::string& boundary);

}  // namespace pb::files
