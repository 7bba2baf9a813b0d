// The wall clock read at its cheapest, for texts that change once a second
// (the Date field of every answer), read far more often than that.
#pragma once

#include <cstdint>

namespace pb {

// Whole seconds since the Unix epoch, from the system's coarse wall clock where
// it has one (Linux's: as of the last tick, a few milliseconds behind), else
// from the wall clock.
int64_t coarseWallSeconds();

}  // namespace pb
