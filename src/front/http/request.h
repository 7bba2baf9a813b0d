// A parsed HTTP/1.x request as handlers see it. Handlers never touch sockets:
// they read this and write through a ResponseWriter.
#pragma once

#include <cstdint>
#include <string>

#include "front/http/headers.h"

namespace pb::http {

struct Request {
  std::string method;  // case as sent
  std::string target;  // request target exactly as sent ("/a%20b?x=1", or "*")
  std::string path;    // percent-decoded path
  // The escaped path as sent, kept only when it differs from the canonical
  // escaping of `path` (an escaped slash, say); empty otherwise.
  std::string rawPath;
  std::string query;      // text after the first '?', without it
  bool hasQuery = false;  // a '?' was present (possibly with an empty query)
  int versionMinor = 1;   // HTTP/1.0 or HTTP/1.1
  Headers headers;
  std::string host;           // Host header (or the target's authority)
  int64_t contentLength = 0;  // -1 for a chunked body
  std::string remoteAddr;     // "127.0.0.1:54321"
  uint16_t localPort = 0;     // the port this connection came in on

  // Back to a request as default-constructed; the strings keep their storage.
  void clear();

  // The path in escaped form: rawPath when present, else the canonical escaping of path.
  std::string escapedPath() const;
};

}  // namespace pb::http
