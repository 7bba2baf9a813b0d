// The HTTP/1.x server: accepts connections on a listening socket and hands each
// to one of a few event loops (event_loop.h), which serve it to its end through
// its protocol (protocol.h). It knows nothing of this program's routes.
#pragma once

#include <pagebridge/base/result.h>

#include <cstdint>
#include <string>

#include "front/http/response.h"
#include "front/http/submitter.h"

namespace pb::http {

// Serves forever on the non-blocking listening socket `listenFd` with the
// driver this build has for `io` (driver_choice.h): on Linux `io`'s submitter
// in every epoll loop (the ring falls back to plain calls where the kernel
// offers none), or the Asio driver (asio_server.h) for IoMode::Asio, and
// at most `maxConnections` connections open at once across all loops
// (connection_cap.h says which one goes to make room). Returns only when
// accepting fails for a reason other than a temporary one (those are logged and
// retried with a back-off).
Status serve(int listenFd, Handler handler, IoMode io, uint64_t maxConnections);

// The I/O mode named by PAGEBRIDGE_IO's value among this build's drivers
// (driver_choice.h): "plain", "ring" or "asio" on Linux, unset or empty giving
// the default (ring); "asio" alone on the portable build. Any other value gives
// the default too, and `*complaint` the log line that says so.
IoMode ioModeFromEnvironment(const char* value, std::string* complaint);

// The wait before the next try after a temporary accept failure: 5 ms after
// the first, doubled after each further one, at most 1 s. `previousMillis` is
// 0 after a successful accept.
int64_t nextAcceptDelayMillis(int64_t previousMillis);
// A wait as the log shows it: "5ms", "640ms", "1s".
std::string formatDelay(int64_t millis);
// Failures of accept that belong to one pending connection rather than to the
// listener: the next connection is accepted at once.
bool isConnectionAcceptError(int err);
// Failures of accept that pass (too many open files, no memory, a time-out).
bool isTemporaryAcceptError(int err);

}  // namespace pb::http
