// Percent-escapes in URL paths: decoding a request path, escaping one the
// canonical way, and telling whether an escaped form sent by a client is one
// the server may keep as it is.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace pb::http {

// Decodes every "%XX" (hex digits of either case) in `escaped` into `out`;
// everything else is copied. False when a '%' is not followed by two hex digits.
bool unescapePath(std::string_view escaped, std::string& out);

// Percent-escapes a decoded path the canonical way: the bytes of
// kKeptByEscapePath stay, every other byte becomes "%XX".
std::string escapePath(std::string_view path);

// Whether `escaped` uses only characters allowed in an escaped path
// (RFC 3986 pchar plus '/', '[' and ']'); '%' is taken as the start of an escape.
bool isValidEscapedPath(std::string_view escaped);

// The bytes escapePath() leaves as they are:
//   unreserved = ALPHA / DIGIT / "-" / "." / "_" / "~"
// plus the sub-delimiters that carry no special meaning inside a path,
//   "$" / "&" / "+" / "," / "/" / ":" / ";" / "=" / "@"
inline constexpr std::array<bool, 256> kKeptByEscapePath = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("-_.~$&+,/:;=@")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// Whether escapePath() leaves the byte `c` as it is.
constexpr bool keptByEscapePath(unsigned char c) {
  return kKeptByEscapePath[c];
}

// Whether escapePath(path) is `path` itself: every byte is kept.
bool escapesToItself(std::string_view path);

// Whether `escaped` is exactly escapePath(path).
bool isCanonicalEscape(std::string_view escaped, std::string_view path);

// `rawPath` of a request whose path was sent as `escaped` and decodes to
// `path`: the sent form when it differs from escapePath(path) and is a valid
// escaping of it, otherwise empty.
std::string keptRawPath(std::string_view escaped, std::string_view path);

}  // namespace pb::http
