// Fuzzes the query decoder: any bytes decode without a crash; the decoded pairs,
// written back by encodeQuery, decode to the same pairs; pairs are only ever
// cut at '&'.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "front/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const std::vector<pb::QueryPair> pairs = pb::decodeQuery(query);

  size_t pieces = 0;
  size_t nonEmpty = 0;
  for (size_t at = 0;; ++pieces) {
    size_t amp = query.find('&', at);
    if ((amp == std::string_view::npos ? query.size() : amp) > at) ++nonEmpty;
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  if (pairs.size() > pieces + 1) abort();
  // Without escapes or semicolons nothing is dropped but empty pairs.
  if (query.find_first_of("%;") == std::string_view::npos && pairs.size() != nonEmpty) abort();

  const std::string again = pb::encodeQuery(pairs);
  if (pb::decodeQuery(again) != pairs) abort();
  if (pb::encodeQuery(pb::decodeQuery(again)) != again) abort();
  return 0;
}
