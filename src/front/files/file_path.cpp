#include "front/files/file_path.h"

#include <cerrno>

#include "front/http/request.h"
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
  std::string out;
  // A colon in the first segment would read as a URL scheme.
  if (name.substr(0, name.find('/')).find(':') != std::string_view::npos) out = "./";
  out += http::escapePath(name);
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
