#include <pagebridge/base/path.h>

#include <vector>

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

namespace {

bool isWindowsSeparator(char c) {
  return c == '/' || c == '\\';
}

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string cleanWindowsPath(std::string_view p) {
  if (p.size() >= 4 && isWindowsSeparator(p[0]) && isWindowsSeparator(p[1]) && (p[2] == '?' || p[2] == '.') &&
      isWindowsSeparator(p[3])) {
    return std::string(p);
  }
  std::string out;
  out.reserve(p.size() + 1);
  size_t i = 0;
  bool atRoot = false;  // whether ".." stops at the root rather than being kept
  if (p.size() >= 2 && isWindowsSeparator(p[0]) && isWindowsSeparator(p[1])) {
    // The server and the share are the root: ".." never climbs out of a share.
    out.append(2, '\\');
    i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < p.size() && isWindowsSeparator(p[i])) ++i;
      size_t end = i;
      while (end < p.size() && !isWindowsSeparator(p[end])) ++end;
      if (end == i) break;
      out.append(p.substr(i, end - i)).append("\\");
      i = end;
    }
    atRoot = true;
  } else if (p.size() >= 2 && p[1] == ':' && isAsciiLetter(p[0])) {
    out.append(p.substr(0, 2));
    i = 2;
    if (i < p.size() && isWindowsSeparator(p[i])) {
      out += '\\';
      atRoot = true;
    }
  } else if (!p.empty() && isWindowsSeparator(p[0])) {
    out += '\\';
    atRoot = true;
  }
  std::vector<std::string_view> kept;
  size_t dotdots = 0;  // the leading ".." elements kept, which a later ".." cannot remove
  while (i < p.size()) {
    size_t end = i;
    while (end < p.size() && !isWindowsSeparator(p[end])) ++end;
    const std::string_view element = p.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (kept.size() > dotdots) {
      kept.pop_back();
    } else if (!atRoot) {
      kept.push_back(element);
      ++dotdots;
    }
  }
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '\\';
    out.append(kept[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string joinWindowsPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanWindowsPath(b);
  if (b.empty()) return cleanWindowsPath(a);
  std::string s;
  s.reserve(a.size() + b.size() + 1);
  s.append(a).append("\\").append(b);
  return cleanWindowsPath(s);
}

namespace {

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool sameLetters(std::string_view a, std::string_view upperCase) {
  if (a.size() != upperCase.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upperCase[i]) return false;
  }
  return true;
}

// Whether `stem` (a name before its first dot, trailing spaces dropped) names a device.
bool isDeviceName(std::string_view stem) {
  // CONIN$ and CONOUT$ open the console's input and output, as Wine shows.
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (sameLetters(stem, device)) return true;
  }
  for (std::string_view family : {"COM", "LPT"}) {
    if (stem.size() < 4 || !sameLetters(stem.substr(0, 3), family)) continue;
    const std::string_view number = stem.substr(3);
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return true;
    // The superscript digits, in UTF-8: ¹ is C2 B9, ² C2 B2, ³ C2 B3.
    if (number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

bool windowsNameReachesElsewhere(std::string_view segment) {
  if (segment.empty()) return false;
  if (segment.find_first_of("\\:") != std::string_view::npos) return true;
  if (segment.back() == '.' || segment.back() == ' ') return true;
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return isDeviceName(stem);
}

}  // namespace pb
