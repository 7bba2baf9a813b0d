#include "front/http/request.h"

#include "front/http/path_escape.h"
#include "process/percent_encode.h"

namespace pb::http {

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  appendPercentEncoded(out, path, kKeptByEscapePath);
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

std::string Request::escapedPath() const {
  return rawPath.empty() ? escapePath(path) : rawPath;
}

}  // namespace pb::http
