#include "front/http/request.h"

#include "front/http/path_escape.h"

namespace pb::http {

std::string escapePath(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keptByEscapePath(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void Request::clear() {
  method.clear();
  target.clear();
  path.clear();
  rawPath.clear();
  query.clear();
  hasQuery = false;
  versionMinor = 1;
  headers.clear();
  host.clear();
  contentLength = 0;
  remoteAddr.clear();
  localPort = 0;
}

std::string Request::escapedPath() const { return rawPath.empty() ? escapePath(path) : rawPath; }

}  // namespace pb::http
