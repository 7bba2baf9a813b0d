// A clock that stands still until a test moves it.
#pragma once

#include <pagebridge/clock.h>

#include <atomic>

namespace pb::kit {

class FakeClock final : public Clock {
 public:
  int64_t wallNanos() const override { return wall.load(); }
  int64_t monotonicNanos() const override { return mono.load(); }
  std::atomic<int64_t> wall{1700000000123456789};
  std::atomic<int64_t> mono{1000};
};

}  // namespace pb::kit
