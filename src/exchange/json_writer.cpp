/*
 * Builds each object in one string, putting a comma before every member but the first, so empty
 * input gives {}.
 */
#include "exchange/json_writer.h"

#include <pagebridge/base/json_text.h>

#include <algorithm>

namespace pb {

std::string encodeTextObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {  // std::map orders keys by unsigned bytes
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendJsonString(out, value);
  }
  out += '}';
  return out;
}

std::string encodeIntObject(std::vector<std::pair<std::string, int64_t>> members) {
  // Compares keys alone, by unsigned bytes, so "Z" comes before "a"; equal keys are all written,
  // in no fixed order, since std::sort is not stable.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    out += std::to_string(value);
  }
  out += '}';
  return out;
}

}  // namespace pb
