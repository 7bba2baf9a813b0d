/*
 * Joins paths with '/': joinPath passes its result through cleanPath, while childPath appends the
 * name as it stands, adding a slash only where a non-empty `dir` lacks one.
 */
#include <pagebridge/base/path.h>

namespace pb {

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s;
  s.reserve(a.size() + b.size() + 1);
  s.append(a).append("/").append(b);
  return cleanPath(s);
}

std::string childPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

bool nameReachesElsewhere(std::string_view) {
  return false;
}

size_t lastSeparator(std::string_view path) {
  return path.rfind('/');
}

}  // namespace pb
