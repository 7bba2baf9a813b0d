#include "front/http/request.h"

#include "front/http/path_escape.h"

namespace pb::http {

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
