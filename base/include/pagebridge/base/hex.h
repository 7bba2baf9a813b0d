// Hexadecimal digits, for the percent-escapes of URLs, the \u escapes of JSON
// and the log, and random tokens: reading them, and writing them in either case.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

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

inline int hexValue(char c) {
  return kHexValue[static_cast<unsigned char>(c)];
}

// The sixteen digits, indexed by value.
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

enum class HexCase { Lower, Upper };

constexpr std::string_view hexDigits(HexCase c) {
  return c == HexCase::Lower ? kLowerHexDigits : kUpperHexDigits;
}

// Appends the low `count` hex digits of `value`, most significant first.
inline void appendHex(std::string& out, uint32_t value, int count, HexCase c = HexCase::Lower) {
  const std::string_view digits = hexDigits(c);
  for (int shift = 4 * (count - 1); shift >= 0; shift -= 4) out += digits[(value >> shift) & 15];
}

}  // namespace pb
