// The JSON object form of the helper's own files: compact, members sorted by the
// bytes of their keys, texts escaped so that the output is valid UTF-8 and valid
// JSON whatever bytes went in (and safe to embed in HTML: < > & are escaped).
#pragma once

#include <pagebridge/base/json_text.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pb {

// {"k":"v",...} with members in ascending byte order of the keys.
std::string encodeTextObject(const std::map<std::string, std::string>& members);

// {"k":1,...} with members in ascending byte order of the keys.
std::string encodeIntObject(std::vector<std::pair<std::string, int64_t>> members);

}  // namespace pb
