#include <pagebridge/base/clock.h>

#include <cerrno>
#include <ctime>

namespace pb {
namespace {

int64_t read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

class SystemClock final : public Clock {
 public:
  int64_t wallNanos() const override { return read(CLOCK_REALTIME); }
  int64_t monotonicNanos() const override { return read(CLOCK_MONOTONIC); }
};

class SystemSleeper final : public Sleeper {
 public:
  void sleepUntil(int64_t monotonicNanos) override {
    timespec at{};
    at.tv_sec = static_cast<time_t>(monotonicNanos / kNanosPerSecond);
    at.tv_nsec = static_cast<long>(monotonicNanos % kNanosPerSecond);
    // clock_nanosleep returns the error number itself; a signal only interrupts it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

Sleeper& systemSleeper() {
  static SystemSleeper sleeper;
  return sleeper;
}

StartTime takeStartTime(const Clock& clock) {
  return {clock.wallNanos(), clock.monotonicNanos()};
}

double secondsOf(int64_t nanos) {
  return static_cast<double>(nanos / kNanosPerSecond) + static_cast<double>(nanos % kNanosPerSecond) / 1e9;
}

void ManualClock::sleepUntil(int64_t monotonicNanos) {
  if (monotonicNanos > mono_) advance(monotonicNanos - mono_);
}

PeriodicTicker::PeriodicTicker(int64_t periodNanos, const Clock& clock, Sleeper& sleeper)
    : period_(periodNanos), clock_(clock), sleeper_(sleeper), next_(clock.monotonicNanos() + periodNanos) {}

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
