// Keeps the page out of other sites' frames. A foreign page could frame the
// page invisibly and turn the user's clicks into plugin actions; the requests
// would come from the framed page and so pass every same-origin check.
#pragma once

#include "front/http/response.h"

namespace pb {

// Sets Content-Security-Policy "frame-ancestors 'self'" and X-Frame-Options
// "SAMEORIGIN" (for browsers that know only the older header) and calls
// `inner`: every answer of `inner`, errors and redirects included, carries both.
http::Handler framedOnlyBySelf(http::Handler inner);

}  // namespace pb
