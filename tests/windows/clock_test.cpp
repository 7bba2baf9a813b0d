#include <gtest/gtest.h>
#include <pagebridge/base/clock.h>

#include <chrono>

namespace pb {
namespace {

TEST(WindowsClock, ReadsTheSystemsClocksAndSleepsToTheDeadline) {
  const int64_t wall = systemClock().wallNanos();
  const int64_t chronoWall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  EXPECT_LT(std::abs(wall - chronoWall), kNanosPerSecond);
  const int64_t before = systemClock().monotonicNanos();
  const int64_t deadline = before + 20'000'000;
  systemSleeper().sleepUntil(deadline);
  EXPECT_GE(systemClock().monotonicNanos(), deadline);
  // A deadline already past returns at once, and the clock never goes back.
  systemSleeper().sleepUntil(before);
  EXPECT_GE(systemClock().monotonicNanos(), deadline);
}

}  // namespace
}  // namespace pb
