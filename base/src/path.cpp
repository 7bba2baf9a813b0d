#include <pagebridge/base/path.h>

namespace pb {
namespace {

// Whether the elements of `p` from `i` on are all names: none empty (so no
// repeated or trailing slash), none ".", and ".." only among the leading ones
// when `leadingDotDots`.
bool plainElements(std::string_view p, size_t i, bool leadingDotDots) {
  for (;;) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view element = p.substr(i, end - i);
    if (element.empty() || element == ".") return false;
    if (element == "..") {
      if (!leadingDotDots) return false;
    } else {
      leadingDotDots = false;
    }
    if (end == p.size()) return true;
    i = end + 1;
  }
}

// The general walk behind the clean forms, writing after what `out` holds.
void appendCleaned(std::string& out, std::string_view p, bool rooted) {
  const size_t base = out.size();
  if (rooted) out += '/';
  const size_t first = out.size();
  // Where ".." may no longer back up: after the root, or after leading ".." elements.
  size_t dotdot = first;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
    } else if (p[i] == '.' && (i + 1 == p.size() || p[i + 1] == '/')) {
      ++i;
    } else if (p[i] == '.' && p[i + 1] == '.' && (i + 2 == p.size() || p[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdot) {
        size_t cut = out.size() - 1;
        while (cut > dotdot && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (out.size() != base) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() != first) out += '/';
      size_t end = p.find('/', i);
      if (end == std::string_view::npos) end = p.size();
      out.append(p.substr(i, end - i));
      i = end;
    }
  }
  if (out.size() == base) out += '.';
}

}  // namespace

bool isCleanPath(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/" || p == ".") return true;
  return p[0] == '/' ? plainElements(p, 1, false) : plainElements(p, 0, true);
}

void appendCleanPath(std::string& out, std::string_view p) {
  if (isCleanPath(p)) {
    out.append(p);
  } else {
    appendCleaned(out, p, !p.empty() && p[0] == '/');
  }
}

void appendCleanRootedPath(std::string& out, std::string_view p) {
  std::string_view rest = p.substr(!p.empty() && p[0] == '/' ? 1 : 0);
  if (rest.empty()) {
    out += '/';
  } else if (plainElements(rest, 0, false)) {
    out += '/';
    out.append(rest);
  } else {
    appendCleaned(out, p, true);
  }
}

std::string cleanPath(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 1);
  appendCleanPath(out, p);
  return out;
}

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

}  // namespace pb
