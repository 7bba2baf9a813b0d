/*
 * Checks how a FolderWatch learns of changes and how its wait ends, for both makers: watchName for
 * one name and watchArrivals for names a predicate accepts. The first test compares the requested
 * WatchHow with what notified() reports; the second drives wait() through its interrupted and
 * timeout results.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/folder_watch.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "support/helper_process.h"

namespace pb {
namespace {

using testing::TempDir;

// In nanoseconds, the unit of monotonicNanos(), so kSecond / 10 is 100 ms.
constexpr int64_t kSecond = 1'000'000'000;

bool anyName(std::string_view) {
  return true;
}

// Linux's build is told of changes by the system; the portable build has no
// such notification and checks at times.
TEST(FolderWatch, NotifiedOnLinuxTimedOnThePortableBuild) {
  TempDir dir;
  const bool notifies = !PB_PORTABLE_BUILD;
  auto name = watchName(dir.path(), "state.json", kSecond / 10, WatchHow::notifiedOrTimed);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->notified(), notifies);
  // notifiedOnly has no fallback: without notification from the system it yields null instead of a
  // timed watch.
  EXPECT_EQ(watchName(dir.path(), "state.json", kSecond / 10, WatchHow::notifiedOnly) != nullptr, notifies);
  EXPECT_FALSE(watchName(dir.path(), "state.json", kSecond / 10, WatchHow::timedOnly)->notified());

  auto arrivals = watchArrivals(dir.path(), anyName, kSecond / 50, WatchHow::notifiedOrTimed);
  EXPECT_FALSE(arrivals->notified()) << "not started";
  // An arrivals watch reports notification only after start(), whereas the one from watchName does
  // so at once.
  arrivals->start();
  EXPECT_EQ(arrivals->notified(), notifies);
}

// The wake-up between threads, in every kind of watch the build makes.
TEST(FolderWatch, InterruptEndsTheWaitFromAnotherThread) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<FolderWatch>()> make;
  } cases[] = {
      {"name, timed", [&] { return watchName(dir.path(), "x", 3600 * kSecond, WatchHow::timedOnly); }},
      {"name, as the build has it",
       [&] { return watchName(dir.path(), "x", 3600 * kSecond, WatchHow::notifiedOrTimed); }},
      {"arrivals, timed",
       [&] { return watchArrivals(dir.path(), anyName, 3600 * kSecond, WatchHow::timedOnly); }},
      {"arrivals, as the build has them",
       [&] { return watchArrivals(dir.path(), anyName, 3600 * kSecond, WatchHow::notifiedOrTimed); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto watch = c.make();
    ASSERT_NE(watch, nullptr);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      watch->interrupt();
    });
    // The watch's own period is 3600 s and the deadline is 60 s away, so a lost interrupt shows as
    // a timeout and not as a lucky wake-up.
    EXPECT_EQ(watch->wait(systemClock().monotonicNanos() + 60 * kSecond), FolderWatch::Wake::interrupted);
    // Joining first makes sure that the two interrupts below are the only ones pending.
    other.join();
    watch->interrupt();
    watch->interrupt();
    EXPECT_EQ(watch->wait(systemClock().monotonicNanos() + 60 * kSecond), FolderWatch::Wake::interrupted)
        << "an interrupt before the wait ends it too";
    EXPECT_EQ(watch->wait(systemClock().monotonicNanos() + kSecond / 20), FolderWatch::Wake::timeout)
        << "interrupts made before one wait do not end the next";
  }
}

}  // namespace
}  // namespace pb
