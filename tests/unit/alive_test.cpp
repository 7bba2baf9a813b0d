/*
 * Checks the alive file and the ticker that paces it without real waiting, as a ManualClock jumps
 * to each deadline instead of sleeping. writeAlive is tried first by itself, through the file it
 * leaves or the line it logs; then the ticker's timing; then both together in keepWritingAlive.
 * The log descriptor is process-wide, so the tests that redirect it set it back to 2 before
 * closing their own.
 */
#include "exchange/alive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "process/log.h"
#include "support/helper_process.h"

namespace pb {
namespace {

using pb::testing::TempDir;

constexpr int64_t kSecond = kNanosPerSecond;

// The whole expected file, compared byte for byte: count before pid, no spaces, no final newline.
// The pid is the test's own, because the writer runs in this process.
std::string aliveText(int64_t count) {
  return "{\"count\":" + std::to_string(count) + ",\"pid\":" + std::to_string(::getpid()) + "}";
}

TEST(WriteAlive, WritesCountAndPidAtomically) {
  TempDir ipc;
  writeAlive(ipc.path() + "/./", 1);
  EXPECT_EQ(pb::testing::readFile(ipc / "helper-alive.json"), aliveText(1));
  // Needs more than 32 bits, so a count narrowed on the way would show up.
  writeAlive(ipc.path(), 9000000000);
  EXPECT_EQ(pb::testing::readFile(ipc / "helper-alive.json"), aliveText(9000000000));
  EXPECT_FALSE(pb::testing::fileExists(ipc / "helper-alive.json.tmp"));
}

TEST(WriteAlive, LogsAFailureAndCarriesOn) {
  TempDir ipc;
  TempDir logs;
  const std::string logPath = logs / "log.txt";
  pb::testing::writeFile(logPath, "");
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  setLogFd(fd);
  writeAlive(ipc / "gone", 3);
  setLogFd(2);
  ::close(fd);
  const std::string log = pb::testing::readFile(logPath);
  const std::string want =
      "Z alive file failed: open " + ipc.path() + "/gone/helper-alive.json.tmp: no such file or directory\n";
  // The text before `Z` is not pinned down, so just the tail is compared. Without this length
  // check a short log would make the subtraction below wrap and substr throw.
  ASSERT_GE(log.size(), want.size());
  EXPECT_EQ(log.substr(log.size() - want.size()), want) << log;
  EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line";
}

// The ticker over a clock that jumps to each deadline; `work[i]` is how long
// the caller is busy after tick i. Returns the times (seconds after creation)
// at which the ticks were delivered.
std::vector<double> tickTimes(const std::vector<double>& work) {
  // Starts at 7 s rather than zero, so a ticker that assumed it was created at time zero would
  // deliver its first tick too early.
  ManualClock clock(0, 7 * kSecond);
  PeriodicTicker ticker(kSecond, clock, clock);
  std::vector<double> times;
  for (double busy : work) {
    ticker.wait();
    times.push_back(secondsOf(clock.monotonicNanos() - 7 * kSecond));
    clock.advance(static_cast<int64_t>(busy * 1e9));
  }
  return times;
}

// In the 2.5 s case the first tick comes at 1 and the caller is back at 3.5. Deadlines 2 and 3
// have both passed, yet one tick is delivered at once and the next comes at 4, still on whole
// seconds since creation.
TEST(PeriodicTicker, LateTicksNeverPileUp) {
  struct Case {
    const char* name;
    std::vector<double> work;
    std::vector<double> want;
  } cases[] = {
      {"prompt work keeps the beat", {0.1, 0.1, 0.1, 0.1}, {1, 2, 3, 4}},
      {"work of exactly one period", {1, 1, 0}, {1, 2, 3}},
      {"one slow round: one tick waits, one is dropped, the phase holds", {2.5, 0, 0, 0}, {1, 3.5, 4, 5}},
      {"a long stall delivers one tick, not ten", {10.2, 0.1, 0}, {1, 11.2, 12}},
      {"slow rounds in a row", {1.5, 1.5, 1.5, 0}, {1, 2.5, 4, 5.5}},
      {"late by a hair", {1.000000001, 0}, {1, 2.000000001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> got = tickTimes(c.work);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9) << "tick " << i;
  }
}

// Looks at the shared folder before each wait, then lets the manual clock jump.
class WatchingSleeper final : public Sleeper {
 public:
  WatchingSleeper(ManualClock& clock, std::function<void(int64_t)> before) : clock_(clock), before_(before) {}
  // Runs the callback before the clock moves, so it sees what the previous tick's write left
  // behind.
  void sleepUntil(int64_t monotonicNanos) override {
    before_(monotonicNanos);
    clock_.sleepUntil(monotonicNanos);
  }

 private:
  ManualClock& clock_;
  std::function<void(int64_t)> before_;
};

TEST(KeepWritingAlive, WritesOnceATickAndCountsOnPastAFailure) {
  TempDir top;
  const std::string ipc = top / "ipc";
  const std::string away = top / "away";
  ASSERT_EQ(::mkdir(ipc.c_str(), 0755), 0);
  writeAlive(ipc, 1);

  ManualClock clock(0, 0);
  std::vector<std::string> seen;
  std::vector<int64_t> deadlines;
  WatchingSleeper sleeper(clock, [&](int64_t deadline) {
    deadlines.push_back(deadline);
    // Read before either rename below, so the look at 4 s finds the folder still away and records
    // an empty string.
    seen.push_back(pb::testing::readFile(ipc + "/helper-alive.json"));
    // The folder is away for the write after the third tick only.
    if (deadline == 3 * kSecond) {
      EXPECT_EQ(::rename(ipc.c_str(), away.c_str()), 0);
    }
    if (deadline == 4 * kSecond) {
      EXPECT_EQ(::rename(away.c_str(), ipc.c_str()), 0);
    }
  });
  PeriodicTicker ticker(kSecond, clock, sleeper);

  TempDir logs;
  const std::string logPath = logs / "log.txt";
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  setLogFd(fd);
  keepWritingAlive(ipc, ticker, 4);
  setLogFd(2);
  ::close(fd);

  EXPECT_EQ(deadlines, (std::vector<int64_t>{1 * kSecond, 2 * kSecond, 3 * kSecond, 4 * kSecond}));
  // Each wait sees the write before it: 1, 2 and 3, then nothing, as write 4 failed. The fourth
  // tick writes 5, so a failed write still uses up its number.
  EXPECT_EQ(seen, (std::vector<std::string>{aliveText(1), aliveText(2), aliveText(3), ""}));
  EXPECT_EQ(pb::testing::readFile(ipc + "/helper-alive.json"), aliveText(5));
  const std::string log = pb::testing::readFile(logPath);
  EXPECT_NE(
      log.find("Z alive file failed: open " + ipc + "/helper-alive.json.tmp: no such file or directory\n"),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace pb
