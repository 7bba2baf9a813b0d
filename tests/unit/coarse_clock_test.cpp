#include <gtest/gtest.h>
#include <pagebridge/base/clock.h>
#include <pagebridge/base/coarse_clock.h>

namespace pb {
namespace {

// The coarse reading trails the wall clock by a tick at most.
TEST(CoarseClock, ReadsTheWallClockToTheSecond) {
  const int64_t before = systemClock().wallNanos() / kNanosPerSecond;
  const int64_t coarse = coarseWallSeconds();
  const int64_t after = systemClock().wallNanos() / kNanosPerSecond;
  EXPECT_GE(coarse, before - 1);
  EXPECT_LE(coarse, after);
}

}  // namespace
}  // namespace pb
