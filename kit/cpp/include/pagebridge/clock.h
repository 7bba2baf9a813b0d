// The kit reads time through a Clock so that tests can stand in for it: the
// heartbeat's time stamp comes from the wall clock, every wait and stall from
// the monotonic one.
#pragma once

#include <cstdint>

namespace pb::kit {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t wallNanos() const = 0;       // since the Unix epoch
  virtual int64_t monotonicNanos() const = 0;  // arbitrary origin, never goes back
};

// CLOCK_REALTIME and CLOCK_MONOTONIC.
const Clock& systemClock();

}  // namespace pb::kit
