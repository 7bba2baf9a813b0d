// Clocks and periodic ticks. Time-dependent logic reads time through a Clock and
// waits through a Sleeper so tests can drive both; the process uses systemClock()
// and systemSleeper(), and ManualClock stands in for them in tests.
#pragma once

#include <cstdint>

namespace pb {

inline constexpr int64_t kNanosPerSecond = 1000000000;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t wallNanos() const = 0;       // since the Unix epoch
  virtual int64_t monotonicNanos() const = 0;  // arbitrary origin, never goes back
};

const Clock& systemClock();

// The moment the program initialised, on both clocks.
struct StartTime {
  int64_t wallNanos = 0;
  int64_t monotonicNanos = 0;
};

StartTime takeStartTime(const Clock& clock = systemClock());

// A duration in nanoseconds as seconds: the whole seconds plus the remaining
// nanoseconds divided by 1e9.
double secondsOf(int64_t nanos);

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns once the monotonic clock has reached `monotonicNanos` (at once if it has).
  virtual void sleepUntil(int64_t monotonicNanos) = 0;
};

// Sleeps on CLOCK_MONOTONIC with an absolute deadline, so waits never drift.
// On Windows the monotonic clock is the performance counter, and the sleeper
// waits on a high-resolution waitable timer where the system has one.
Sleeper& systemSleeper();

// A clock that moves only when told to; sleeping on it jumps it to the deadline.
// Both readings advance together. Not thread-safe: for single-threaded tests.
class ManualClock final : public Clock, public Sleeper {
 public:
  ManualClock(int64_t wallNanos, int64_t monotonicNanos) : wall_(wallNanos), mono_(monotonicNanos) {}
  int64_t wallNanos() const override { return wall_; }
  int64_t monotonicNanos() const override { return mono_; }
  void sleepUntil(int64_t monotonicNanos) override;
  void advance(int64_t nanos) {
    wall_ += nanos;
    mono_ += nanos;
  }
  void setWall(int64_t wallNanos) { wall_ = wallNanos; }

 private:
  int64_t wall_;
  int64_t mono_;
};

// A periodic timer on the monotonic clock. Ticks fall due at fixed instants
// one period apart, counted from construction. When the caller comes back late,
// the first tick that fell due meanwhile is delivered at once and the others
// are dropped, so ticks never pile up and the schedule keeps its phase.
class PeriodicTicker {
 public:
  PeriodicTicker(int64_t periodNanos, const Clock& clock = systemClock(), Sleeper& sleeper = systemSleeper());
  // Blocks until the next tick.
  void wait();

 private:
  int64_t period_;
  const Clock& clock_;
  Sleeper& sleeper_;
  int64_t next_;  // the next scheduled instant not yet delivered or dropped
};

}  // namespace pb
