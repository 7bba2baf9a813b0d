/*
 * Tidies paths by their text alone, without asking the file system, so symbolic links are not
 * resolved; `joinPath` glues two parts together and leaves the rest to `cleanPath`.
 */
#include "process/path.h"

namespace pb {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out += '/';
  // Where ".." may no longer back up: after the root, or after leading ".." elements.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == p.size() || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == p.size() || p[i + 2] == '/')) {
      i += 2;
      // With "/a/../../b" the first ".." cuts "/a" back to "/"; the second finds nothing beyond
      // `dotdot` and is dropped, as the path is rooted. The result is "/b".
      if (out.size() > dotdot) {
        size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (i < p.size() && p[i] != '/') out += p[i++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s;
  s.reserve(a.size() + b.size() + 1);
  // Doubled slashes vanish in the cleaning, so a rooted `b` still lands under `a`: "/w" and "/x"
  // give "/w/x".
  s.append(a).append("/").append(b);
  return cleanPath(s);
}

}  // namespace pb
