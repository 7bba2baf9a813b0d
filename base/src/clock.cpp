/*
 * Pairs and converts clock readings, and paces a caller by ticks that stay whole periods from the
 * first one however late it comes.
 */
#include <pagebridge/base/clock.h>

namespace pb {

StartTime takeStartTime(const Clock& clock) {
  return {clock.wallNanos(), clock.monotonicNanos()};
}

double secondsOf(int64_t nanos) {
  // Whole seconds and the remainder are converted apart, because a nanosecond count above 2^53 no
  // longer fits a double exactly.
  return static_cast<double>(nanos / kNanosPerSecond) + static_cast<double>(nanos % kNanosPerSecond) / 1e9;
}

void ManualClock::sleepUntil(int64_t monotonicNanos) {
  if (monotonicNanos > mono_) advance(monotonicNanos - mono_);
}

PeriodicTicker::PeriodicTicker(int64_t periodNanos, const Clock& clock, Sleeper& sleeper)
    : period_(periodNanos), clock_(clock), sleeper_(sleeper), next_(clock.monotonicNanos() + periodNanos) {}

// With a period of 10 and next_ at 100, a call at 125 returns at once and adds 10 * (25 / 10 + 1)
// = 30, so the next tick is 130.
void PeriodicTicker::wait() {
  const int64_t now = clock_.monotonicNanos();
  if (now < next_) {
    sleeper_.sleepUntil(next_);
    next_ += period_;
    return;
  }
  // Late: the first overdue tick is the one that waited; skip the rest.
  next_ += period_ * ((now - next_) / period_ + 1);
}

}  // namespace pb
