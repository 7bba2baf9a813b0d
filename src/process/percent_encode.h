// Percent-encoding ("%XX", RFC 3986 section 2.1): the one writer behind every URL
// text the helper builds (escaped paths, query strings, redirect targets). Which
// bytes stay as they are is the caller's table; the rest become escapes.
#pragma once

#include <pagebridge/base/hex.h>

#include <array>
#include <string>
#include <string_view>

namespace pb {

// A set of bytes, true for members.
using ByteSet = std::array<bool, 256>;

// Appends `text` to `out`: bytes in `kept` as they are, every other byte as '%'
// and two hex digits in `digits` case.
inline void appendPercentEncoded(std::string& out, std::string_view text, const ByteSet& kept,
                                 HexCase digits = HexCase::Upper) {
  const std::string_view hex = hexDigits(digits);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept[c]) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

}  // namespace pb
