// Clocks. Time-dependent logic reads time through a Clock so tests can drive it;
// the process uses systemClock().
#pragma once

#include <cstdint>

namespace pb {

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

}  // namespace pb
