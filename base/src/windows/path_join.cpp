/*
 * Joins and splits paths by Windows rules, where both slash and backslash separate names.
 */
#include <pagebridge/base/path.h>

namespace pb {

std::string joinPath(std::string_view a, std::string_view b) {
  return joinWindowsPath(a, b);
}

std::string childPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir gets no separator, so the name stays relative; "C:/a/" keeps its slash.
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '\\';
  out.append(name);
  return out;
}

bool nameReachesElsewhere(std::string_view segment) {
  return windowsNameReachesElsewhere(segment);
}

size_t lastSeparator(std::string_view path) {
  return path.find_last_of("/\\");
}

}  // namespace pb
