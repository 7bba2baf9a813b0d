// HTTP date parser: a parsed date formats back to an IMF-fixdate that parses to
// the same second, formatting any representable second round-trips, and the
// fixed-layout reading answers as the grammar does on every IMF-shaped text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "front/http/http_date.h"

using namespace pb::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto byLayout = parseImfFixdateLayout(text);
  const auto byGrammar = parseHttpDateByGrammar(text);
  const bool imfShaped = text.size() == kHttpDateLength && text[3] == ',';
  if (byLayout != (imfShaped ? byGrammar : std::nullopt)) abort();
  if (parseHttpDate(text) != byGrammar) abort();
  if (auto t = parseHttpDate(text)) {
    if (!representableAsHttpDate(*t)) abort();
    std::string formatted = formatHttpDate(*t);
    if (formatted.size() != 29) abort();
    auto again = parseHttpDate(formatted);
    if (!again || *again != *t) abort();
  }
  if (size >= 8) {
    int64_t raw;
    memcpy(&raw, data, 8);
    const int64_t span = kMaxHttpDate - kMinHttpDate + 1;
    int64_t t = kMinHttpDate + static_cast<int64_t>(static_cast<uint64_t>(raw) % static_cast<uint64_t>(span));
    std::string formatted = formatHttpDate(t);
    if (httpDateText(t) != formatted) abort();
    auto back = parseImfFixdateLayout(formatted);
    if (formatted.size() != 29 || !back || *back != t) abort();
  }
  return 0;
}
