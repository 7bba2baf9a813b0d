#include <pagebridge/base/clock.h>
#include <pagebridge/base/signals.h>

#include <ctime>

namespace pb {

void sleepUntilSignalOr(int64_t monotonicNanos) {
  // An absolute deadline on the clock systemClock() reads; a signal handler ends the sleep (EINTR).
  const timespec at{static_cast<time_t>(monotonicNanos / kNanosPerSecond),
                    static_cast<long>(monotonicNanos % kNanosPerSecond)};
  ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

}  // namespace pb
