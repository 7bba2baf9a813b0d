#include <pagebridge/base/clock.h>
#include <pagebridge/base/signals.h>

#include <ctime>

#include "posix/flavour.h"

namespace pb {

void sleepUntilSignalOr(int64_t monotonicNanos) {
  // clock_nanosleep is optional in POSIX.1-2008 (macOS lacks it): a relative
  // sleep, which a signal handler ends too (EINTR).
  const int64_t left = monotonicNanos - systemClock().monotonicNanos();
  if (left <= 0) return;
  const timespec span{static_cast<time_t>(left / kNanosPerSecond), static_cast<long>(left % kNanosPerSecond)};
  ::nanosleep(&span, nullptr);
}

namespace flavour {

void sleepThrough(int64_t monotonicNanos) {
  // Relative sleeps, each for what is left, until the deadline has passed.
  for (;;) {
    const int64_t left = monotonicNanos - systemClock().monotonicNanos();
    if (left <= 0) return;
    const timespec span{static_cast<time_t>(left / kNanosPerSecond),
                        static_cast<long>(left % kNanosPerSecond)};
    ::nanosleep(&span, nullptr);
  }
}

}  // namespace flavour
}  // namespace pb
