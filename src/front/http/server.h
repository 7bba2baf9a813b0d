// The HTTP/1.x server: accepts connections on a listening socket and serves each
// on a thread of its own, parsing requests, calling the handler, framing answers.
// It knows nothing of this program's routes.
#pragma once

#include "front/http/response.h"
#include "process/result.h"

namespace pb::http {

// Serves forever on `listenFd`. Returns only when accepting fails for a reason
// other than a temporary one (those are logged and retried with a back-off).
Status serve(int listenFd, Handler handler);

}  // namespace pb::http
