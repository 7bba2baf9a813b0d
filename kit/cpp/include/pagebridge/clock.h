// The kit reads time through a Clock so that tests can stand in for it: the
// heartbeat's time stamp comes from the wall clock, every wait and stall from
// the monotonic one. The Clock is the base's, the helper's own.
#pragma once

#include <pagebridge/base/clock.h>

namespace pb::kit {

// wallNanos() since the Unix epoch, monotonicNanos() from an arbitrary origin.
using pb::Clock;
// CLOCK_REALTIME and CLOCK_MONOTONIC.
using pb::systemClock;

}  // namespace pb::kit
