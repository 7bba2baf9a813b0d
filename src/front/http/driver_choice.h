// Which drivers a build has and which one serves: on Linux the hand-made epoll
// loops (plain calls, or io_uring: PAGEBRIDGE_IO=plain or ring, the default)
// and the Asio driver (asio); on the portable build (PB_PORTABLE, every POSIX
// system but Linux) the Asio driver alone. One body per build:
// driver_choice_linux.cpp, driver_choice_portable.cpp; the names below are
// common to both.
#pragma once

#include <pagebridge/base/result.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "front/http/response.h"
#include "front/http/shared_cap.h"
#include "front/http/submitter.h"

namespace pb::http {

// The values PAGEBRIDGE_IO may take on a build, and what an unset, empty or
// unknown one gives.
struct DriverNames {
  std::vector<std::pair<std::string_view, IoMode>> names;
  std::string_view listed;  // the names as the log line lists them
  std::string_view fallbackName;
  IoMode fallback;
};

const DriverNames& linuxDriverNames();
// Any value but "asio" is unknown there, and gives the Asio driver.
const DriverNames& portableDriverNames();
// This build's.
const DriverNames& builtDriverNames();

// The I/O mode named by PAGEBRIDGE_IO's value among `drivers`; unset or empty
// gives the fallback, and so does any other value, with `*complaint` the log
// line that says so: PAGEBRIDGE_IO: unknown value "x" (plain, ring or asio); using ring.
IoMode ioModeFromEnvironment(const char* value, const DriverNames& drivers, std::string* complaint);

// Serves forever on `listenFd` with the driver this build has for `io`, in
// `loops` loops. Returns only when accepting fails for good.
Status serveWithDriver(int listenFd, std::shared_ptr<const Handler> handler, IoMode io, size_t loops,
                       SharedCap& cap);

}  // namespace pb::http
