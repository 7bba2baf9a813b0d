// The base's small services as Windows has them.
#include <pagebridge/base/calendar.h>
#include <pagebridge/base/clock.h>
#include <pagebridge/base/descriptor_limit.h>
#include <pagebridge/base/folder_watch.h>
#include <pagebridge/base/remove_file.h>

#include <chrono>
#include <thread>

#include "windows/windows_support.h"

namespace pb {
namespace {

using testing::exists;
using testing::TempDir;
using testing::wideOf;
using testing::writeFile;

// Watch periods and the monotonic clock count in nanoseconds, so a deadline is the present reading
// plus a share of this. It must be 64 bits wide: 3600 * kSecond is 3.6e12, past any 32-bit
// integer.
constexpr int64_t kSecond = 1'000'000'000;

TEST(WindowsRemoveFile, RemovesOneNameAndNeverAFolder) {
  TempDir dir;
  writeFile(dir / "f", "x");
  ASSERT_TRUE(removeFile(dir / "f").ok());
  EXPECT_FALSE(exists(dir / "f"));

  // The first call took the name away, so a second one must fail with the system's own number. The
  // message is compared whole: the verb, the path as given, then the system's reason.
  Status missing = removeFile(dir / "f");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.error().message, "remove " + (dir / "f") + ": " + systemReason(ERROR_FILE_NOT_FOUND));

  ASSERT_TRUE(CreateDirectoryW(wideOf(dir / "folder").c_str(), nullptr));
  EXPECT_FALSE(removeFile(dir / "folder").ok());
  EXPECT_TRUE(exists(dir / "folder")) << "a folder stays";
}

// The local time is the C runtime's, the same fields for the same moment.
TEST(WindowsCalendarTime, InUtcAndTheLocalZone) {
  // In UTC these are the epoch, a moment in November 1994, the start of 1 July 2024 and the last
  // second of 2099. The last is past 2147483647, so a conversion narrowed to 32 signed bits would
  // fail here.
  for (int64_t seconds : {int64_t{0}, int64_t{784111777}, int64_t{1719792000}, int64_t{4102444799}}) {
    SCOPED_TRACE(seconds);
    const time_t t = static_cast<time_t>(seconds);
    tm utc{};
    tm local{};
    ASSERT_EQ(gmtime_s(&utc, &t), 0);
    ASSERT_EQ(localtime_s(&local, &t), 0);
    const struct {
      CalendarTime got;
      const tm& want;
    } cases[] = {{utcCalendarTime(seconds), utc}, {localCalendarTime(seconds), local}};
    for (const auto& c : cases) {
      // tm counts years from 1900 and months from 0: July 2024 stands there as 124 and 6 and must
      // come out as 2024 and 7.
      EXPECT_EQ(c.got.year, c.want.tm_year + 1900);
      EXPECT_EQ(c.got.month, c.want.tm_mon + 1);
      EXPECT_EQ(c.got.day, c.want.tm_mday);
      EXPECT_EQ(c.got.hour, c.want.tm_hour);
      EXPECT_EQ(c.got.minute, c.want.tm_min);
      EXPECT_EQ(c.got.second, c.want.tm_sec);
    }
  }
  // Fixed numbers catch the base and the C runtime agreeing on a wrong answer. Local time has no
  // such check, as its fields depend on the machine's zone.
  const CalendarTime known = utcCalendarTime(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(known.year, 1994);
  EXPECT_EQ(known.month, 11);
  EXPECT_EQ(known.day, 6);
  EXPECT_EQ(known.hour, 8);
  EXPECT_EQ(known.minute, 49);
  EXPECT_EQ(known.second, 37);
}

TEST(WindowsDescriptorLimit, TellsTheRoomItHas) {
  Result<uint64_t> limit = raiseDescriptorLimit();
  ASSERT_TRUE(limit.ok());
  EXPECT_GE(limit.value(), 512u);
}

// Takes the changes already told, so that the next wait sees only what comes after.
void drain(FolderWatch& watch) {
  // Each turn sets a fresh deadline 200 ms ahead, so the loop ends after a quiet 200 ms, not 200
  // ms after the call. One write can raise several notifications, so a single wait might leave
  // some behind.
  while (watch.wait(systemClock().monotonicNanos() + kSecond / 5) == FolderWatch::Wake::change) {
  }
}

// ReadDirectoryChangesW tells of the one name: the period is an hour, so each
// change reported within the waits below was told, not found by a timed check.
TEST(WindowsFolderWatch, NotifiedNameWakesAtOnce) {
  TempDir dir;
  writeFile(dir / "state.json", "first");
  auto name = watchName(dir.path(), "state.json", 3600 * kSecond, WatchHow::notifiedOnly);
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->notified());
  writeFile(dir / "other", "x");
  EXPECT_EQ(name->wait(systemClock().monotonicNanos() + kSecond / 5), FolderWatch::Wake::timeout)
      << "another name wakes nothing";
  // The temporary's name begins with the watched one. Draining before the rename takes any wake
  // its writing caused, so the change awaited next can be put down to the rename.
  writeFile(dir / "state.json.tmp", "replaced");
  drain(*name);
  ASSERT_TRUE(MoveFileExW(wideOf(dir / "state.json.tmp").c_str(), wideOf(dir / "state.json").c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(name->wait(systemClock().monotonicNanos() + 60 * kSecond), FolderWatch::Wake::change)
      << "replaced by a rename";
  drain(*name);
  writeFile(dir / "state.json", "written");
  EXPECT_EQ(name->wait(systemClock().monotonicNanos() + 60 * kSecond), FolderWatch::Wake::change)
      << "written";
  drain(*name);
  ASSERT_TRUE(DeleteFileW(wideOf(dir / "state.json").c_str()));
  EXPECT_EQ(name->wait(systemClock().monotonicNanos() + 60 * kSecond), FolderWatch::Wake::change)
      << "removed";
  drain(*name);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    name->interrupt();
  });
  // This must stay an EXPECT: an ASSERT that failed would return before the join, and destroying a
  // std::thread that is still joinable ends the whole program.
  EXPECT_EQ(name->wait(systemClock().monotonicNanos() + 60 * kSecond), FolderWatch::Wake::interrupted);
  other.join();
  EXPECT_TRUE(name->notified());
}

// Arrivals told by the system: a name that matters renamed in wakes the wait at
// once (the period is an hour), others do not.
TEST(WindowsFolderWatch, NotifiedArrivalsWakeForNamesThatMatter) {
  TempDir dir;
  // The length test keeps size() - 5 from wrapping round on short names and also turns down a bare
  // ".json". For "req-1.json", 10 characters long, the last 5 match; "req.tmp" ends in "q.tmp" and
  // does not.
  auto arrivals = watchArrivals(
      dir.path(),
      [](std::string_view name) { return name.size() > 5 && name.substr(name.size() - 5) == ".json"; },
      3600 * kSecond, WatchHow::notifiedOrTimed);
  ASSERT_NE(arrivals, nullptr);
  arrivals->start();
  EXPECT_TRUE(arrivals->notified());
  writeFile(dir / "note.txt", "x");
  EXPECT_EQ(arrivals->wait(systemClock().monotonicNanos() + kSecond / 5), FolderWatch::Wake::timeout)
      << "a name that does not matter";
  writeFile(dir / "req.tmp", "{}");
  drain(*arrivals);
  ASSERT_TRUE(MoveFileExW(wideOf(dir / "req.tmp").c_str(), wideOf(dir / "req-1.json").c_str(), 0));
  EXPECT_EQ(arrivals->wait(systemClock().monotonicNanos() + 60 * kSecond), FolderWatch::Wake::change);
}

// A folder that does not exist cannot be told of: no notified watch, and the
// timed one is what notifiedOrTimed gives.
TEST(WindowsFolderWatch, MissingFolderFallsBackToTimedChecks) {
  TempDir dir;
  EXPECT_EQ(watchName(dir / "missing", "state.json", kSecond / 50, WatchHow::notifiedOnly), nullptr);
  auto timed = watchName(dir / "missing", "state.json", kSecond / 50, WatchHow::notifiedOrTimed);
  ASSERT_NE(timed, nullptr);
  EXPECT_FALSE(timed->notified());
}

// The timed check: it sees the name change and is woken from another thread.
TEST(WindowsFolderWatch, TimedChecksSeeTheNameAndInterruptsEndTheWait) {
  TempDir dir;
  auto name = watchName(dir.path(), "state.json", kSecond / 50, WatchHow::timedOnly);
  ASSERT_NE(name, nullptr);
  EXPECT_FALSE(name->notified());
  // With a 20 ms period, a wait of 100 ms leaves room for several checks, so a timeout means that
  // they found the name still absent.
  EXPECT_EQ(name->wait(systemClock().monotonicNanos() + kSecond / 10), FolderWatch::Wake::timeout);
  writeFile(dir / "other", "x");
  EXPECT_EQ(name->wait(systemClock().monotonicNanos() + kSecond / 10), FolderWatch::Wake::timeout)
      << "another name wakes nothing";
  writeFile(dir / "state.json", "x");
  EXPECT_EQ(name->wait(systemClock().monotonicNanos() + 10 * kSecond), FolderWatch::Wake::change);
  // The replacement holds 6 bytes where the old file held 1, so the two differ in size and not
  // merely in their times.
  writeFile(dir / "state.json.tmp", "longer");
  ASSERT_TRUE(MoveFileExW(wideOf(dir / "state.json.tmp").c_str(), wideOf(dir / "state.json").c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(name->wait(systemClock().monotonicNanos() + 10 * kSecond), FolderWatch::Wake::change)
      << "replaced by a rename";
  ASSERT_TRUE(DeleteFileW(wideOf(dir / "state.json").c_str()));
  EXPECT_EQ(name->wait(systemClock().monotonicNanos() + 10 * kSecond), FolderWatch::Wake::change)
      << "removed";

  auto arrivals = watchArrivals(
      dir.path(), [](std::string_view) { return true; }, kSecond / 50, WatchHow::timedOnly);
  arrivals->start();
  EXPECT_FALSE(arrivals->notified());
  // No file is made between start() and this wait, yet it reports a change: a timed arrivals watch
  // wakes when its period is over and leaves the looking to the caller.
  EXPECT_EQ(arrivals->wait(systemClock().monotonicNanos() + 10 * kSecond), FolderWatch::Wake::change)
      << "a period passed: time to look";
  EXPECT_EQ(arrivals->wait(systemClock().monotonicNanos()), FolderWatch::Wake::timeout);

  // A period longer than the waits: only the interrupt ends them.
  auto quiet = watchArrivals(
      dir.path(), [](std::string_view) { return true; }, 3600 * kSecond, WatchHow::timedOnly);
  // The name watch still checks every 20 ms, but state.json stays deleted, so it has no change to
  // report. The other's period is an hour, so neither has a reason of its own to wake within 60
  // seconds.
  for (FolderWatch* watch : {name.get(), quiet.get()}) {
    SCOPED_TRACE(watch == name.get() ? "name" : "arrivals");
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      watch->interrupt();
    });
    EXPECT_EQ(watch->wait(systemClock().monotonicNanos() + 60 * kSecond), FolderWatch::Wake::interrupted);
    other.join();
    // Both interrupts come while nobody waits. They must be remembered, so that the next wait
    // ends, yet count as one, so that the wait after it is not interrupted again.
    watch->interrupt();
    watch->interrupt();
    EXPECT_EQ(watch->wait(systemClock().monotonicNanos() + 60 * kSecond), FolderWatch::Wake::interrupted);
    const FolderWatch::Wake next = watch->wait(systemClock().monotonicNanos() + kSecond / 20);
    EXPECT_NE(next, FolderWatch::Wake::interrupted) << "interrupts made before one wait do not end the next";
  }
}

}  // namespace
}  // namespace pb
