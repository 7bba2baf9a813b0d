/*
 * Lifts the soft descriptor limit to the hard one and returns the soft limit then known.
 */
#include <pagebridge/base/descriptor_limit.h>
#include <sys/resource.h>

#include <cerrno>

namespace pb {

Result<uint64_t> raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error{"getrlimit: " + systemReason(errno), errno};
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // A refused raise is no error: lim keeps the old limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace pb
