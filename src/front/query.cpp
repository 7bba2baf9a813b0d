/*
 * Turns URL query text into decoded pairs and back. decodeQuery collects what forEachQueryPair
 * visits, and that loop runs decodeQueryComponent on both halves of a pair. encodeQuery escapes
 * whatever is not unreserved, so a '&', '=', '+' or ';' inside a key or value is not taken for
 * syntax when read back.
 */
#include "front/query.h"

#include <pagebridge/base/hex.h>

#include <array>

#include "process/percent_encode.h"

namespace pb {
namespace {

// Bytes written as themselves by encodeQuery (RFC 3986):
//   unreserved = ALPHA / DIGIT / "-" / "." / "_" / "~"
constexpr ByteSet kUnreserved = [] {
  ByteSet t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("-._~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

bool decodeQueryComponent(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // The count includes the '%' itself: in "a%4" it stands at 1, 3 - 1 leaves 2, and decoding
      // fails before reading past the end.
      if (in.size() - i < 3) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return true;
}

std::vector<QueryPair> decodeQuery(std::string_view query) {
  std::vector<QueryPair> pairs;
  forEachQueryPair(query, [&](std::string& key, std::string& value) {
    pairs.push_back(QueryPair{std::move(key), std::move(value)});
  });
  return pairs;
}

std::string encodeQuery(const std::vector<QueryPair>& pairs) {
  std::string out;
  for (const QueryPair& p : pairs) {
    if (!out.empty()) out += '&';
    appendPercentEncoded(out, p.key, kUnreserved);
    // Written for an empty value too, so `out` is non-empty after the first pair and the '&' test
    // above holds.
    out += '=';
    appendPercentEncoded(out, p.value, kUnreserved);
  }
  return out;
}

}  // namespace pb
