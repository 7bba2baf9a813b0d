#include <pagebridge/base/clock.h>
#include <pagebridge/base/signals.h>

#include <cerrno>
#include <ctime>

#include "posix/flavour.h"

namespace pb {

void sleepUntilSignalOr(int64_t monotonicNanos) {
  // An absolute deadline on the clock systemClock() reads; a signal handler ends the sleep (EINTR).
  const timespec at{static_cast<time_t>(monotonicNanos / kNanosPerSecond),
                    static_cast<long>(monotonicNanos % kNanosPerSecond)};
  ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

namespace flavour {

void sleepThrough(int64_t monotonicNanos) {
  timespec at{};
  at.tv_sec = static_cast<time_t>(monotonicNanos / kNanosPerSecond);
  at.tv_nsec = static_cast<long>(monotonicNanos % kNanosPerSecond);
  // clock_nanosleep returns the error number itself; a signal only interrupts it.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace flavour
}  // namespace pb
