/*
 * Checks two watches that report changes to one named file, state.json: one built on inotify and
 * one that compares the file's metadata by period. Both are driven through wait(deadline), which
 * returns true for a change and false otherwise. The tables are scripts: a row acts on the folder
 * that earlier rows left behind, so rows can't be reordered or dropped alone. The inotify tests
 * run on real time, the polled one on a clock moved by hand.
 */
#include "front/state_watch.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/helper_process.h"

namespace pb {
namespace {

using testing::TempDir;
using testing::writeFile;

constexpr int64_t kMs = 1'000'000;

// wait takes a point on the monotonic clock, not a duration: soon(100) is the present reading plus
// 100,000,000 ns.
int64_t soon(int64_t ms) {
  return systemClock().monotonicNanos() + ms * kMs;
}

TEST(InotifyStateWatch, ReportsRenamesOverWritesToAndRemovalsOfTheFileOnly) {
  TempDir ipc;
  auto watch = inotifyStateWatch(ipc.path(), "state.json");
  ASSERT_NE(watch, nullptr);
  // The first rename needs the state.json.tmp written by the row before it, and "removed" is what
  // makes the next write a creation.
  struct Case {
    const char* name;
    std::function<void()> act;
    bool reported;
  } cases[] = {
      {"nothing happens", [] {}, false},
      {"another file written", [&] { writeFile(ipc / "other.json", "x"); }, false},
      {"a temporary file written", [&] { writeFile(ipc / "state.json.tmp", "{}"); }, false},
      {"renamed over the name",
       [&] { ASSERT_EQ(::rename((ipc / "state.json.tmp").c_str(), (ipc / "state.json").c_str()), 0); }, true},
      {"rewritten in place", [&] { writeFile(ipc / "state.json", "{\"a\":1}"); }, true},
      {"read", [&] { testing::readFile(ipc / "state.json"); }, false},
      {"removed", [&] { ASSERT_EQ(::unlink((ipc / "state.json").c_str()), 0); }, true},
      {"written in place where none was", [&] { writeFile(ipc / "state.json", "{}"); }, true},
      {"rewritten in place again", [&] { writeFile(ipc / "state.json", "{\"b\":1}"); }, true},
      {"another file renamed in",
       [&] {
         writeFile(ipc / "heartbeat.json.new", "{}");
         ASSERT_EQ(::rename((ipc / "heartbeat.json.new").c_str(), (ipc / "heartbeat.json").c_str()), 0);
       },
       false},
      {"another file renamed away",
       [&] {
         writeFile(ipc / "x", "x");
         ASSERT_EQ(::rename((ipc / "x").c_str(), (ipc / "y").c_str()), 0);
       },
       false},
      {"renamed away", [&] { ASSERT_EQ(::rename((ipc / "state.json").c_str(), (ipc / "old").c_str()), 0); },
       true},
      {"the renamed-away file written", [&] { writeFile(ipc / "old", "{}"); }, false},
      {"renamed in where none was",
       [&] {
         writeFile(ipc / "state.json.tmp", "{\"c\":1}");
         ASSERT_EQ(::rename((ipc / "state.json.tmp").c_str(), (ipc / "state.json").c_str()), 0);
       },
       true},
      {"renamed over again",
       [&] {
         writeFile(ipc / "state.json.tmp", "{\"c\":2}");
         ASSERT_EQ(::rename((ipc / "state.json.tmp").c_str(), (ipc / "state.json").c_str()), 0);
       },
       true},
      {"the replaced file written", [&] { writeFile(ipc / "old", "{\"x\":1}"); }, false},
      {"its mode changed", [&] { ASSERT_EQ(::chmod((ipc / "state.json").c_str(), 0600), 0); }, true},
      {"the heartbeat written in place", [&] { writeFile(ipc / "heartbeat.json", "{\"ts_ms\":1}"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    // A row that expects a report gets 5000 ms, room for a slow machine; a silent row has to last
    // out its time, so it gets only 100 ms.
    EXPECT_EQ(watch->wait(soon(c.reported ? 5000 : 100)), c.reported);
    // One act can cause several reports. Draining until 20 ms stay quiet keeps a late one from
    // being counted against the next row.
    while (watch->wait(soon(20))) {
    }  // what else the step made, such as the old file's watch going
  }
}

TEST(InotifyStateWatch, InterruptEndsTheWaitFromAnotherThread) {
  TempDir ipc;
  auto watch = inotifyStateWatch(ipc.path(), "state.json");
  ASSERT_NE(watch, nullptr);
  std::thread t([&] {
    // The pause makes it likely, not certain, that the main thread is already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watch->interrupt();
  });
  EXPECT_FALSE(watch->wait(soon(60'000)));
  // Joined before the second half, so the interrupt below is the one that the next wait meets.
  t.join();
  watch->interrupt();
  EXPECT_FALSE(watch->wait(soon(60'000))) << "an interrupt before the wait ends it too";
}

TEST(InotifyStateWatch, NoneForAMissingFolder) {
  TempDir ipc;
  EXPECT_EQ(inotifyStateWatch(ipc / "missing", "state.json"), nullptr);
}

TEST(PolledStateWatch, ComparesTheFilesMetadataEveryPeriod) {
  TempDir ipc;
  ManualClock clock(0, 0);
  // The period is 100 ms and the clock starts at 0, so the rows look at 100, 150, 200, 300, 400,
  // 500 and 600 ms. The file created for the look at 150 is reported only at 200.
  auto watch = polledStateWatch(ipc / "state.json", 100 * kMs, clock);
  struct Case {
    const char* name;
    std::function<void()> act;
    int64_t advanceMs;
    bool reported;
  } cases[] = {
      {"no file, none yet", [] {}, 100, false},
      {"created, but the period has not passed", [&] { writeFile(ipc / "state.json", "{}"); }, 50, false},
      {"seen at the next look", [] {}, 50, true},
      {"unchanged", [] {}, 100, false},
      {"rewritten with another size", [&] { writeFile(ipc / "state.json", "{\"a\":1}"); }, 100, true},
      {"replaced by a rename",
       [&] {
         // Seven bytes, as many as the row before wrote, so the size alone can't reveal this
         // replacement.
         writeFile(ipc / "new", "{\"a\":2}");
         ASSERT_EQ(::rename((ipc / "new").c_str(), (ipc / "state.json").c_str()), 0);
       },
       100, true},
      {"removed", [&] { ASSERT_EQ(::unlink((ipc / "state.json").c_str()), 0); }, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    clock.advance(c.advanceMs * kMs);
    // The deadline is the clock's present reading, which leaves wait no time to sleep through.
    EXPECT_EQ(watch->wait(clock.monotonicNanos()), c.reported);
  }
}

}  // namespace
}  // namespace pb
