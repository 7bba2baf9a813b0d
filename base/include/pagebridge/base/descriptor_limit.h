// The process's limit on open descriptors. The helper raises its soft limit to
// the hard one at start, so that connections and its own files have all the
// room the system grants; connections then take that room less a reserve.
#pragma once

#include <pagebridge/base/result.h>

#include <cstdint>

namespace pb {

// Raises the soft limit on open descriptors to the hard limit and returns the
// soft limit now in force. Where the hard limit cannot be taken (an unlimited
// hard limit above what the kernel allows), the soft limit stays as it was and
// is returned; an error ("getrlimit: reason") only when the limit cannot be read.
Result<uint64_t> raiseDescriptorLimit();

}  // namespace pb
