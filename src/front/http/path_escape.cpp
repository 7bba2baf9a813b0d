/*
 * Converts URL paths between their sent and decoded forms and decides when the sent form has to be
 * remembered. keptRawPath() ties the parts together: it asks first whether escaping the decoded
 * path gives the sent text back, then whether that text holds only permitted characters. Two
 * tables serve this: one lists what may appear, its subset what escapePath() leaves alone.
 */
#include "front/http/path_escape.h"

#include <pagebridge/base/hex.h>

#include <array>

#include "process/percent_encode.h"

namespace pb::http {
namespace {

// Characters an escaped path may hold as they are:
//   pchar      = unreserved / pct-encoded / sub-delims / ":" / "@"
//   unreserved = ALPHA / DIGIT / "-" / "." / "_" / "~"
//   sub-delims = "!" / "$" / "&" / "'" / "(" / ")" / "*" / "+" / "," / ";" / "="
// plus the segment separator "/" and "[" "]", which browsers leave alone.
constexpr std::array<bool, 256> kEscapedPathChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/[]%")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendPercentEncoded(out, path, kKeptByEscapePath);
  return out;
}

bool unescapePath(std::string_view escaped, std::string& out) {
  out.clear();
  out.reserve(escaped.size());
  for (;;) {
    size_t pct = escaped.find('%');
    out.append(escaped.substr(0, pct));
    if (pct == std::string_view::npos) return true;
    // Both digits must lie inside the text: "%4" has pct + 2 equal to the size and fails. `out`
    // then keeps what was decoded so far.
    if (pct + 2 >= escaped.size()) return false;
    int hi = hexValue(escaped[pct + 1]);
    int lo = hexValue(escaped[pct + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    escaped.remove_prefix(pct + 3);
  }
}

bool isValidEscapedPath(std::string_view escaped) {
  for (char c : escaped) {
    // '%' passes whatever follows it; unescapePath() is what checks the digits.
    if (!kEscapedPathChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool escapesToItself(std::string_view path) {
  for (char c : path) {
    if (!keptByEscapePath(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isCanonicalEscape(std::string_view escaped, std::string_view path) {
  // Every escape lengthens the text, so equal lengths leave only the plain form.
  if (escaped.size() == path.size()) return escaped == path && escapesToItself(path);
  size_t j = 0;
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keptByEscapePath(c)) {
      if (j >= escaped.size() || escaped[j] != ch) return false;
      ++j;
    } else {
      // The byte 0x20 must stand as "%20"; lower-case digits, as in "%2f", do not match.
      if (j + 3 > escaped.size() || escaped[j] != '%' || escaped[j + 1] != kUpperHexDigits[c >> 4] ||
          escaped[j + 2] != kUpperHexDigits[c & 15]) {
        return false;
      }
      j += 3;
    }
  }
  return j == escaped.size();
}

std::string keptRawPath(std::string_view escaped, std::string_view path) {
  // "/a%2Fb" decodes to "/a/b", which escapes to itself, so the sent form is kept; so is "/a!b",
  // whose canonical form is "/a%21b".
  if (isCanonicalEscape(escaped, path) || !isValidEscapedPath(escaped)) return {};
  return std::string(escaped);
}

}  // namespace pb::http
