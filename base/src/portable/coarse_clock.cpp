#include <pagebridge/base/coarse_clock.h>

#include <ctime>

namespace pb {

int64_t coarseWallSeconds() {
  // POSIX.1-2008 has no coarse clock: the wall clock itself, a little dearer to read.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

}  // namespace pb
