// An element-stack model of lexical path cleaning, written for plainness
// rather than speed, against which the real cleaning is checked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pb::testing {

inline std::string modelCleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> kept;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view element = p.substr(0, slash);
    p.remove_prefix(slash == std::string_view::npos ? p.size() : slash + 1);
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

// Every text of up to `maxLength` bytes drawn from `alphabet`, shortest first.
inline std::vector<std::string> allTexts(std::string_view alphabet, size_t maxLength) {
  std::vector<std::string> out = {""};
  for (size_t from = 0; from < out.size(); ++from) {
    if (out[from].size() == maxLength) continue;
    for (char c : alphabet) out.push_back(out[from] + c);
  }
  return out;
}

}  // namespace pb::testing
