// Hexadecimal digits, for the percent-escapes of URLs and the \u escapes of JSON.
#pragma once

#include <array>

namespace pb {

// Value of a hex digit, or -1:  HEXDIG = DIGIT / "A"-"F" / "a"-"f"
inline constexpr std::array<signed char, 256> kHexValue = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
  return t;
}();

inline int hexValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

}  // namespace pb
