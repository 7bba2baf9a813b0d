/*
 * Supplies wall and monotonic time as nanosecond counts through one shared, stateless clock.
 */
#include <pagebridge/clock.h>
#include <time.h>

namespace pb::kit {
namespace {

int64_t read(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  // Widened before multiplying: with a 32-bit tv_sec the product would overflow from 3 s on.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class SystemClock final : public Clock {
 public:
  int64_t wallNanos() const override { return read(CLOCK_REALTIME); }
  int64_t monotonicNanos() const override { return read(CLOCK_MONOTONIC); }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace pb::kit
