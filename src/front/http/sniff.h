// Content sniffing: the Content-Type of a file whose name says nothing, from
// its first bytes, by the WHATWG MIME Sniffing signatures plus WebAssembly.
#pragma once

#include <cstddef>
#include <string_view>

namespace pb::http {

// How many leading bytes of a file the sniffer looks at.
inline constexpr size_t kSniffLength = 512;

// The Content-Type for content starting with `data` (only its first
// kSniffLength bytes count). Never empty: text without binary bytes is
// "text/plain; charset=utf-8", anything else unmatched "application/octet-stream".
std::string_view sniffContentType(std::string_view data);

}  // namespace pb::http
