#include "front/files/file_path.h"

#include <cerrno>

#include "process/path.h"
#include "process/utf8.h"

namespace pb::files {

std::string rootedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 1);
  if (path.empty() || path[0] != '/') out += '/';
  out.append(path);
  return out;
}

std::optional<std::string> fileSystemPath(std::string_view root, std::string_view path) {
  std::string name = cleanPath(rootedPath(path));
  if (name.find('\0') != std::string::npos || !validUtf8(name)) return std::nullopt;
  std::string_view relative = std::string_view(name).substr(1);
  return joinPath(root.empty() ? "." : root, relative);
}

std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string escapeRelativeUrl(std::string_view name) {
  static const char hex[] = "0123456789ABCDEF";
  auto keep = [](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
      case '-': case '.': case '_': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        return true;
      default:
        return false;
    }
  };
  std::string out;
  out.reserve(name.size() + 2);
  size_t firstSlash = name.find('/');
  if (name.substr(0, firstSlash).find(':') != std::string_view::npos) out += "./";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

OpenErrorAnswer openErrorAnswer(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return {404, "404 page not found"};
    case EACCES:
    case EPERM:
      return {403, "403 Forbidden"};
    default:
      return {500, "500 Internal Server Error"};
  }
}

}  // namespace pb::files
