#include "front/cache_wrappers.h"

namespace pb {

// Provisional until the static-file work lands.
http::Handler noCache(http::Handler inner) { return inner; }
http::Handler cacheForever(http::Handler inner) { return inner; }
http::Handler stripPrefix(std::string, http::Handler inner) { return inner; }

}  // namespace pb
