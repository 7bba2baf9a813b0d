// How the base opens files for reading (internal to the POSIX bodies).
#pragma once

#include <fcntl.h>

namespace pb {

// Without blocking, so that a FIFO put in a file's place cannot stall the
// reader; closed in child processes; never a controlling terminal.
inline constexpr int kReadOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace pb
