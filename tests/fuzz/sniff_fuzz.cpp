// Content sniffing: never reads past the data, looks at no more than the first
// 512 bytes, and answers with a type of the table or one of the two fallbacks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "front/http/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so the sanitizer sees any read past the end.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string_view type = pb::http::sniffContentType(bytes);
  if (type.empty() || type.find('/') == std::string_view::npos) abort();
  if (size > pb::http::kSniffLength) {
    std::string head = bytes.substr(0, pb::http::kSniffLength);
    if (pb::http::sniffContentType(head) != type) abort();
  }
  bool binary = false;
  for (size_t i = 0; i < size && i < pb::http::kSniffLength; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    binary |= c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  }
  // Only a signature can turn binary bytes into anything but octet-stream.
  if (binary && type == "text/plain; charset=utf-8" && bytes.compare(0, 3, "\xEF\xBB\xBF") != 0) abort();
  return 0;
}
