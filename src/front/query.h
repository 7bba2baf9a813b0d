// The URL query of a request, decoded into (key, value) pairs in order of
// appearance. Malformed pairs are left out without a report: the page's
// requests are best effort, and one bad pair must not cost the others.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pb {

struct QueryPair {
  std::string key;
  std::string value;
  bool operator==(const QueryPair&) const = default;
};

// Percent-decodes one key or value into `out` (replacing it): "%XX" with hex
// digits of either case becomes that byte (any byte, NUL included), '+' becomes
// a space, every other byte stays. False when a '%' is not followed by two hex
// digits; `out` is then unspecified.
bool decodeQueryComponent(std::string_view in, std::string& out);

// Calls visit(key, value) with two decoded std::string lvalues (the visitor may
// move from them) for every pair of `query`, in order:
//   query = pair *( "&" pair )      ; only '&' separates pairs
//   pair  = key [ "=" value ]       ; split at the first '='; no '=' gives ""
// A pair that is empty, holds a raw ';', or has a bad percent escape in its key
// or value is skipped.
template <class Visit>
void forEachQueryPair(std::string_view query, Visit&& visit) {
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty() && pair.find(';') == std::string_view::npos) {
      size_t eq = pair.find('=');
      std::string key;
      std::string value;
      std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      if (decodeQueryComponent(pair.substr(0, eq), key) && decodeQueryComponent(rawValue, value)) {
        visit(key, value);
      }
    }
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

// Every pair of `query` by the rules of forEachQueryPair.
std::vector<QueryPair> decodeQuery(std::string_view query);

// The query text that decodes to exactly `pairs`: bytes other than unreserved
// characters are written as "%XX" with upper-case hex digits.
std::string encodeQuery(const std::vector<QueryPair>& pairs);

}  // namespace pb
