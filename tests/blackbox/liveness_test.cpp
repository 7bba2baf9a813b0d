// The liveness of the real binary, in real time: the alive file it writes and
// the heartbeat watchdog that ends it. Each test runs its own helpers, so the
// tests run side by side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "support/helper_process.h"

namespace pb::testing {
namespace {

using Steady = std::chrono::steady_clock;

double secondsSince(Steady::time_point t) {
  return std::chrono::duration<double>(Steady::now() - t).count();
}

int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// As the plugin does it: a whole new file in one step.
void writeHeartbeat(const TempDir& ipc, int64_t tsMs) {
  writeFile(ipc / "heartbeat.json.new", "{\"ts_ms\":" + std::to_string(tsMs) + "}");
  ASSERT_EQ(::rename((ipc / "heartbeat.json.new").c_str(), (ipc / "heartbeat.json").c_str()), 0);
}

std::string aliveText(pid_t pid, int count) {
  return "{\"count\":" + std::to_string(count) + ",\"pid\":" + std::to_string(pid) + "}";
}

TEST(Liveness, FirstAliveFileComesBeforeTheReadyFileAndCountsOnEachSecond) {
  TempDir ipc, web;
  HelperProcess p({"-port", "0", "-ipc", ipc.path(), "-web", web.path()});
  ASSERT_TRUE(p.waitForFile(ipc / "helper-ready.json", 10)) << p.stderrText();
  const Steady::time_point ready = Steady::now();
  EXPECT_EQ(readFile(ipc / "helper-alive.json"), aliveText(p.pid(), 1));

  std::string alive;
  while ((alive = readFile(ipc / "helper-alive.json")) == aliveText(p.pid(), 1) && secondsSince(ready) < 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(alive, aliveText(p.pid(), 2));
  EXPECT_GT(secondsSince(ready), 0.5) << "the second write follows a second after the first";
  EXPECT_EQ(p.waitExit(0), -1) << "still running";
}

TEST(Liveness, EndsWhenNoHeartbeatComesWithin20Seconds) {
  const std::string notice = "Z no heartbeat.json yet: exiting in 15 s unless one comes\n";
  const Steady::time_point start = Steady::now();
  RunningHelper h;
  // The plugin's author hears of the missing file a little after 5 s, long before the end.
  double noticed = -1;
  while (noticed < 0 && secondsSince(start) < 15) {
    if (h.process().stderrText().find(notice) != std::string::npos) noticed = secondsSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(noticed, 5.0);
  EXPECT_LT(noticed, 8.0);
  ASSERT_EQ(h.process().waitExit(40), 0) << h.process().stderrText();
  EXPECT_GT(secondsSince(start), 20.0);
  const std::string log = h.process().stderrText();
  EXPECT_TRUE(std::regex_search(log, std::regex("Z no heartbeat from the plugin after 20 s: exiting\n$")))
      << log;
  const size_t first = log.find(notice);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(notice, first + 1), std::string::npos) << "said once: " << log;
}

// Two helpers side by side: one sees its heartbeat freeze, the other sees the file vanish.
TEST(Liveness, EndsAboutTenSecondsAfterTheHeartbeatStops) {
  RunningHelper frozen, vanished;
  for (int i = 0; i < 5; ++i) {
    writeHeartbeat(frozen.ipc, wallMillis());
    writeHeartbeat(vanished.ipc, wallMillis());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const int64_t lastMs = wallMillis();
  writeHeartbeat(frozen.ipc, lastMs);
  const Steady::time_point stopped = Steady::now();
  ASSERT_EQ(::unlink((vanished.ipc / "heartbeat.json").c_str()), 0);

  ASSERT_EQ(frozen.process().waitExit(20), 0) << frozen.process().stderrText();
  EXPECT_GT(wallMillis() - lastMs, 10000);
  std::string log = frozen.process().stderrText();
  EXPECT_TRUE(std::regex_search(log, std::regex("Z plugin heartbeat is 1[01] s old: exiting\n$"))) << log;

  ASSERT_EQ(vanished.process().waitExit(20), 0) << vanished.process().stderrText();
  // The last tick that read it came at most one period before the removal.
  EXPECT_GT(secondsSince(stopped), 9.0);
  log = vanished.process().stderrText();
  EXPECT_TRUE(std::regex_search(log, std::regex("Z no readable heartbeat for 1[01] s: exiting\n$"))) << log;
}

}  // namespace
}  // namespace pb::testing
