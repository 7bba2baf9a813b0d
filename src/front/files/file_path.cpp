#include "front/files/file_path.h"

#include <pagebridge/base/error_kind.h>
#include <pagebridge/base/path.h>
#include <pagebridge/base/utf8.h>

#include <algorithm>
#include <cerrno>

#include "front/http/path_escape.h"
#include "front/http/status.h"

namespace pb::files {

std::string cleanRoot(std::string_view root) {
  return root.empty() ? "." : cleanPath(root);
}

bool fileSystemPathInto(std::string& out, std::string_view cleanedRoot, std::string_view path) {
  const bool dot = cleanedRoot == ".";
  const bool slash = cleanedRoot == "/";
  out.clear();
  if (!dot && !slash) out.append(cleanedRoot);
  const size_t base = out.size();
  // The cleaned name holds only plain elements, so joining it needs no second cleaning.
  appendCleanRootedPath(out, path);
  const std::string_view name = std::string_view(out).substr(base);
  if (name.find('\0') != std::string_view::npos || !validUtf8(name)) return false;
  // Before any file is opened: a name that, on Windows, reaches another folder,
  // a stream, another file or a device names no file here.
  for (size_t at = 1; at < name.size();) {
    const size_t end = std::min(name.find('/', at), name.size());
    if (nameReachesElsewhere(name.substr(at, end - at))) return false;
    at = end + 1;
  }
  if (out.size() == base + 1) {
    // The name is "/": the root itself.
    if (dot) {
      out[0] = '.';
    } else if (!slash) {
      out.resize(base);
    }
  } else if (dot) {
    out.erase(0, 1);
  }
  return true;
}

std::optional<std::string> fileSystemPath(std::string_view root, std::string_view path) {
  std::string out;
  if (!fileSystemPathInto(out, cleanRoot(root), path)) return std::nullopt;
  return out;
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
  switch (errorKind(err)) {
    case ErrorKind::Missing:
    case ErrorKind::NameTooLong:  // a name the file system cannot hold names no file
      return {404, "404 page not found"};
    case ErrorKind::Refused:
      return {403, http::kStatusText<403>};
    case ErrorKind::Other:
      break;
  }
  return {500, http::kStatusText<500>};
}

}  // namespace pb::files
