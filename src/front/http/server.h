// The HTTP/1.x server: accepts connections on a listening socket and hands each
// to one of a few event loops (event_loop.h), which parse requests, call the
// handler and frame answers. It knows nothing of this program's routes.
#pragma once

#include <cstdint>
#include <string>

#include "front/http/response.h"
#include "process/result.h"

namespace pb::http {

// Serves forever on the non-blocking listening socket `listenFd`. Returns only
// when accepting fails for a reason other than a temporary one (those are
// logged and retried with a back-off).
Status serve(int listenFd, Handler handler);

// Stack of a thread that serves one connection alone (one whose request has a
// body): small, since many may be open at once, yet ample for the handlers.
inline constexpr size_t kConnectionStackBytes =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    2 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    2 * 1024 * 1024;
#else
    128 * 1024;
#endif
#else
    128 * 1024;
#endif

// The wait before the next try after a temporary accept failure: 5 ms after
// the first, doubled after each further one, at most 1 s. `previousMillis` is
// 0 after a successful accept.
int64_t nextAcceptDelayMillis(int64_t previousMillis);
// A wait as the log shows it: "5ms", "640ms", "1s".
std::string formatDelay(int64_t millis);
// Failures of accept that pass (too many open files, no memory, a time-out).
bool isTemporaryAcceptError(int err);

}  // namespace pb::http
