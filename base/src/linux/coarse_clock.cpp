/*
 * Reads the wall clock as of the kernel's last tick, which is cheaper than an exact reading and
 * may lag it by some milliseconds.
 */
#include <pagebridge/base/coarse_clock.h>

#include <ctime>

namespace pb {

int64_t coarseWallSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace pb
