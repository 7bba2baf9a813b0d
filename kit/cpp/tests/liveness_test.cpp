/*
 * Checks both directions of the liveness signal: the heartbeat file and thread of HeartbeatWriter,
 * and the judgement AliveWatch makes from the helper's count. Time comes from a FakeClock or as
 * plain numbers, so no stall has to be waited out. The thread tests look into /proc/self/task
 * while the writer runs, which ties them to Linux. Folder and clock are declared before the writer
 * and so outlive it.
 */
#include <gtest/gtest.h>
#include <pagebridge/alive_watch.h>
#include <pagebridge/contract.h>
#include <pagebridge/heartbeat.h>
#include <pthread.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "support/helper_process.h"

namespace pb::kit {
namespace {

// In nanoseconds, the unit of the times given to AliveWatch below.
constexpr int64_t kSecond = 1000000000;

TEST(Heartbeat, StampsWholeMillisecondsSinceTheEpoch) {
  struct Case {
    std::string name;
    int64_t wallNanos;
    std::string want;
  };
  // Nanoseconds are divided by 1000000 and rounded towards the past: 1700000000123456789 gives
  // 1700000000123, and -1 gives -1. Plain C++ integer division would cut -1 to 0, the same stamp
  // as the epoch itself.
  const Case cases[] = {
      {"now", 1700000000123456789, R"({"ts_ms":1700000000123})"},
      {"exact millisecond", 5000000, R"({"ts_ms":5})"},
      {"epoch", 0, R"({"ts_ms":0})"},
      {"before the epoch rounds down", -1, R"({"ts_ms":-1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heartbeatJson(c.wallNanos), c.want);
  }
}

TEST(Heartbeat, WriterBeatsAtOnceAndStopsCleanly) {
  pb::testing::TempDir ipc;
  FakeClock clock;
  HeartbeatWriter writer(ipc.path(), kHeartbeatPeriod, clock, nullptr);
  ASSERT_TRUE(writer.start().ok());
  EXPECT_TRUE(writer.running());
  // Read without any wait, so the first beat has to be on disk by the time start() returns.
  EXPECT_EQ(pb::testing::readFile(ipc / "heartbeat.json"), R"({"ts_ms":1700000000123})");
  EXPECT_FALSE(pb::testing::fileExists(ipc / "heartbeat.json.tmp"));
  writer.stop();
  EXPECT_FALSE(writer.running());
  writer.stop();  // again: no effect
}

// This process's threads, by id.
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  // Linux keeps one folder here for each thread of the process, named by the thread's id.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(task.path().filename());
  return ids;
}

// The signals thread `id` of this process blocks, from /proc.
uint64_t blockedSignalsOfThread(const std::string& id) {
  const std::string status = pb::testing::readFile("/proc/self/task/" + id + "/status");
  // The label with its tab is 8 characters long and 16 hex digits follow it. If the line is
  // missing the result is 0, meaning nothing blocked, which makes the caller's checks fail and not
  // pass by accident.
  const size_t at = status.find("SigBlk:\t");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 8, 16), nullptr, 16);
}

// Signals meant for the plugin never land on the heartbeat thread, where they
// would neither run the plugin's handler in time nor end its wait.
TEST(Heartbeat, WriterThreadTakesNoSignals) {
  pb::testing::TempDir ipc;
  FakeClock clock;
  // Whatever mask the test runner was started with, the caller takes these.
  sigset_t callerTakes, saved;
  sigemptyset(&callerTakes);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGCHLD}) sigaddset(&callerTakes, sig);
  // A new thread inherits the mask of the thread that creates it. Were these signals already
  // blocked here, the test would pass even if the writer did nothing about them.
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &callerTakes, &saved), 0);
  // A sanitizer's runtime starts a thread of its own when the first thread starts.
  std::thread([] {}).join();
  // Taken after the throwaway thread and before the writer, so the one id that is new later on
  // belongs to the writer.
  const std::set<std::string> before = threadIds();
  HeartbeatWriter writer(ipc.path(), kHeartbeatPeriod, clock, nullptr);
  ASSERT_TRUE(writer.start().ok());
  std::vector<std::string> started;
  for (const std::string& id : threadIds()) {
    if (before.count(id) == 0) started.push_back(id);
  }
  // Has to be read before stop(), since the thread's /proc entry disappears with the thread. The
  // count itself is asserted only after the caller's mask has been restored.
  const uint64_t blocked = started.size() == 1 ? blockedSignalsOfThread(started[0]) : 0;
  writer.stop();
  // Receives the mask that was in force up to the next call, so a single call both reads the
  // caller's mask and restores the saved one.
  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, &saved, &after);
  // The caller's own mask is as it was before the writer started.
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGCHLD})
    EXPECT_EQ(sigismember(&after, sig), 0) << sig;
  ASSERT_EQ(started.size(), 1u);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGCHLD}) {
    // Signal n is bit n - 1 of the mask: SIGTERM is 15, so bit 14, 0x4000.
    EXPECT_NE(blocked & (uint64_t{1} << (sig - 1)), 0u) << "signal " << sig;
  }
}

// A look at the plugin's threads (top -H, a debugger) tells the heartbeat's
// apart. Linux's own: POSIX has no way to name a thread.
TEST(Heartbeat, WriterThreadIsNamed) {
  pb::testing::TempDir ipc;
  FakeClock clock;
  HeartbeatWriter writer(ipc.path(), kHeartbeatPeriod, clock, nullptr);
  ASSERT_TRUE(writer.start().ok());
  size_t named = 0;
  for (const std::string& id : threadIds()) {
    // The kernel ends comm with a newline and keeps at most 15 characters of a name, so a longer
    // kHeartbeatThreadName would not match here.
    named +=
        pb::testing::readFile("/proc/self/task/" + id + "/comm") == std::string(kHeartbeatThreadName) + "\n";
  }
  writer.stop();
  EXPECT_EQ(named, 1u);
}

TEST(Heartbeat, WriterThatCannotWriteStartsNoThread) {
  pb::testing::TempDir ipc;
  FakeClock clock;
  // The folder does not exist, so the first write already fails. The error comes back from start()
  // itself instead of being met later on a thread.
  HeartbeatWriter writer(ipc / "missing", kHeartbeatPeriod, clock, nullptr);
  Status started = writer.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message,
            "open " + (ipc / "missing/heartbeat.json.tmp") + ": no such file or directory");
  EXPECT_FALSE(writer.running());
}

TEST(AliveWatch, ReadsTheHelpersCount) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<int64_t> want;
  };
  // All rows are read for pid 42. Whatever can't be used, be it torn, of another pid or of the
  // wrong kind, gives nullopt and not a count of 0.
  const Case cases[] = {
      {"ours", R"({"count":7,"pid":42})", 7},
      {"another helper", R"({"count":7,"pid":43})", std::nullopt},
      {"half written", R"({"count":7,"pi)", std::nullopt},
      {"no count", R"({"pid":42})", std::nullopt},
      {"count as text", R"({"count":"7","pid":42})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aliveCount(c.bytes, 42), c.want);
  }
}

TEST(AliveWatch, GoneOnlyWhenTheCountStallsLongerThanAllowed) {
  // One call of observe(): the count read, or nullopt when there was none, the time of the
  // reading, and the verdict expected from it.
  struct Reading {
    std::optional<int64_t> count;
    int64_t at;
    bool wantAlive;
  };
  struct Case {
    std::string name;
    std::vector<Reading> readings;
  };
  // The kit's own allowed stall.
  const int64_t stall = std::chrono::nanoseconds(kAliveStall).count();
  // The cases below use stall - kSecond as a time and place a reading at stall after one at
  // kSecond. Both need a stall above one second, or the times would not be positive and rising.
  ASSERT_GT(stall, kSecond);
  // Exactly the allowed stall still counts as alive; one nanosecond more does not. With a stall of
  // 5 s, a count first seen at 1 s and never changed is alive at 6 s and gone at 6 s + 1 ns,
  // because seeing the same count again does not restart the wait. A missing reading does not end
  // the wait either, it merely brings no news.
  const Case cases[] = {
      {"counting",
       {{1, 1 * kSecond, true},
        {2, 2 * kSecond, true},
        {3, 3 * kSecond, true},
        {4, 4 * kSecond + stall, true}}},
      {"never a file",
       {{std::nullopt, stall - kSecond, true},
        {std::nullopt, stall, true},
        {std::nullopt, stall + 1, false}}},
      {"stuck count", {{3, 1 * kSecond, true}, {3, kSecond + stall, true}, {3, kSecond + stall + 1, false}}},
      {"file gone after counting", {{3, 1 * kSecond, true}, {std::nullopt, kSecond + stall + 1, false}}},
      {"short gaps are fine",
       {{1, 1 * kSecond, true},
        {std::nullopt, stall, true},
        {2, kSecond + stall, true},
        {std::nullopt, 2 * stall, true},
        {3, kSecond + 2 * stall, true}}},
      {"gone stays gone",
       {{std::nullopt, stall + kSecond, false}, {std::nullopt, stall + 2 * kSecond, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One watch takes all readings of a row in order, as each verdict depends on those before it.
    // The 0 is the starting time from which a helper that never wrote a file is measured.
    AliveWatch watch(stall, 0);
    for (size_t i = 0; i < c.readings.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(watch.observe(c.readings[i].count, c.readings[i].at), c.readings[i].wantAlive);
    }
  }
}

}  // namespace
}  // namespace pb::kit
