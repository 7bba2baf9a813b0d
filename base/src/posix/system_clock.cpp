/*
 * Implements Clock and Sleeper on the system's clocks. Wall time comes from CLOCK_REALTIME, which
 * may be set back; monotonicNanos reads CLOCK_MONOTONIC, the scale sleepUntil's argument is on.
 * Both accessors return a function-local static, constructed on first use.
 */
#include <pagebridge/base/clock.h>

#include <ctime>

#include "posix/flavour.h"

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
  void sleepUntil(int64_t monotonicNanos) override { flavour::sleepThrough(monotonicNanos); }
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

}  // namespace pb
