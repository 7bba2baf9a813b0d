// Handler wrappers that fix a route's cache policy, and the prefix strip that
// mounts a file tree below a path.
#pragma once

#include <string>

#include "front/http/response.h"

namespace pb {

// Sets Cache-Control "no-cache" and calls `inner`.
http::Handler noCache(http::Handler inner);
// Sets Cache-Control "public, max-age=31536000, immutable" and calls `inner`;
// when `inner` answers with a status of 400 or more, Cache-Control becomes
// "no-store" instead, so that a missing file is asked for again.
http::Handler cacheForever(http::Handler inner);
// Removes `prefix` from the request's decoded and escaped paths and calls
// `inner` with that copy; a path without the prefix (either form) answers 404
// "404 page not found".
http::Handler stripPrefix(std::string prefix, http::Handler inner);

}  // namespace pb
