// Percent-escapes in URL paths: decoding a request path, and telling whether an
// escaped form sent by a client is one the server may keep as it is.
#pragma once

#include <string>
#include <string_view>

namespace pb::http {

// Decodes every "%XX" (hex digits of either case) in `escaped` into `out`;
// everything else is copied. False when a '%' is not followed by two hex digits.
bool unescapePath(std::string_view escaped, std::string& out);

// Whether `escaped` uses only characters allowed in an escaped path
// (RFC 3986 pchar plus '/', '[' and ']'); '%' is taken as the start of an escape.
bool isValidEscapedPath(std::string_view escaped);

// Whether escapePath() leaves the byte `c` as it is: unreserved characters and
// the sub-delimiters that carry no special meaning inside a path.
constexpr bool keptByEscapePath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Whether `escaped` is exactly escapePath(path).
bool isCanonicalEscape(std::string_view escaped, std::string_view path);

// `rawPath` of a request whose path was sent as `escaped` and decodes to
// `path`: the sent form when it differs from escapePath(path) and is a valid
// escaping of it, otherwise empty.
std::string keptRawPath(std::string_view escaped, std::string_view path);

}  // namespace pb::http
