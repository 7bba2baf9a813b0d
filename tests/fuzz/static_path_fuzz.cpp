// Request path to file: the mapped path always stays below the root, holds no
// "." or ".." element and is what an element-stack model of cleaning gives;
// cleaning agrees with that model whichever shortcut it takes; a listing href
// decodes back to its name.
#include <pagebridge/base/hex.h>
#include <pagebridge/base/path.h>
#include <pagebridge/base/utf8.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "front/files/file_path.h"
#include "unit/clean_path_model.h"

namespace {

using pb::testing::modelCleanPath;

// The digit's value when it is one the escaper writes (upper case), else -1.
int upperHexValue(char c) {
  const int d = pb::hexValue(c);
  return d >= 0 && pb::kUpperHexDigits[static_cast<size_t>(d)] == c ? d : -1;
}

bool keptInHref(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string root = "/srv/www";
  const std::string model = modelCleanPath(path);
  if (pb::cleanPath(path) != model || pb::isCleanPath(path) != (model == path)) abort();
  std::string appended = "x";
  pb::appendCleanRootedPath(appended, path);
  const std::string name = modelCleanPath("/" + std::string(path));
  if (appended != "x" + name) abort();

  auto mapped = pb::files::fileSystemPath(root, path);
  const bool acceptable = name.find('\0') == std::string::npos && pb::validUtf8(name);
  if (mapped.has_value() != acceptable || (mapped && *mapped != modelCleanPath(root + name))) abort();
  for (std::string_view other : {"", "/", "web/../up/"}) {
    auto below = pb::files::fileSystemPath(other, path);
    if (below.has_value() != acceptable ||
        (below && *below != modelCleanPath((other.empty() ? std::string(".") : std::string(other)) + name))) {
      abort();
    }
  }
  if (mapped) {
    if (mapped->compare(0, root.size(), root) != 0) abort();
    std::string_view rest = std::string_view(*mapped).substr(root.size());
    if (!rest.empty() && rest[0] != '/') abort();
    if (rest.find('\0') != std::string_view::npos || !pb::validUtf8(rest)) abort();
    std::string_view walk = rest;
    while (!walk.empty()) {
      walk.remove_prefix(1);  // the slash
      std::string_view element = walk.substr(0, walk.find('/'));
      if (element.empty() || element == "." || element == "..") abort();
      walk.remove_prefix(element.size());
    }
  } else if (path.find('\0') == std::string_view::npos && pb::validUtf8(path)) {
    abort();  // only NUL bytes and invalid UTF-8 are refused
  }

  std::string href = pb::files::escapeRelativeUrl(path);
  std::string decoded;
  for (size_t i = 0; i < href.size(); ++i) {
    char c = href[i];
    if (c == '%') {
      if (i + 2 >= href.size()) abort();
      int hi = upperHexValue(href[i + 1]), lo = upperHexValue(href[i + 2]);
      if (hi < 0 || lo < 0) abort();
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      if (!keptInHref(static_cast<unsigned char>(c))) abort();
      decoded += c;
    }
  }
  std::string_view firstSegment = path.substr(0, path.find('/'));
  bool dotted = firstSegment.find(':') != std::string_view::npos;
  if (decoded != (dotted ? "./" + std::string(path) : std::string(path))) abort();
  std::string_view last = pb::files::lastElement(path);
  if (last.empty() || (last != "/" && last.find('/') != std::string_view::npos)) abort();
  return 0;
}
