// The liveness of the real binary, in real time: the alive file it writes and
// the heartbeat watchdog that ends it. Each test runs its own helpers, so the
// tests run side by side.
#include <gtest/gtest.h>
#include <pagebridge/contract.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "support/helper_process.h"

namespace pb::testing {
namespace {

using Steady = std::chrono::steady_clock;

// The contract's figures, in seconds.
constexpr double kAliveSeconds = std::chrono::duration<double>(kAlivePeriod).count();
constexpr int kFirst = static_cast<int>(kFirstHeartbeatLimit.count());
constexpr int kStale = static_cast<int>(kHeartbeatStaleLimit.count());
constexpr int kNotice = static_cast<int>(kMissingHeartbeatNotice.count());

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
  writeFile(ipc / "heartbeat.json.new", heartbeatJsonOfMillis(tsMs));
  ASSERT_EQ(::rename((ipc / "heartbeat.json.new").c_str(), (ipc / "heartbeat.json").c_str()), 0);
}

std::string aliveText(long pid, int count) {
  return aliveJson(count, pid);
}

// The texts joined (a + b of texts upsets g++ 12's -Wrestrict).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (std::string_view p : parts) all.append(p);
  return all;
}

// A regular expression matching `n` or `n + 1`: a whole-second figure as a tick a little late logs it.
std::string thisOrNext(int n) {
  return cat({"(", std::to_string(n), "|", std::to_string(n + 1), ")"});
}

TEST(Liveness, FirstAliveFileComesBeforeTheReadyFileAndCountsOnEachPeriod) {
  TempDir ipc, web;
  HelperProcess p({"-port", "0", "-ipc", ipc.path(), "-web", web.path()});
  ASSERT_TRUE(p.waitForStart(ipc / "helper-ready.json")) << p.stderrText();
  const Steady::time_point ready = Steady::now();
  EXPECT_EQ(readFile(ipc / "helper-alive.json"), aliveText(p.helperPid(), 1));

  std::string alive;
  while ((alive = readFile(ipc / "helper-alive.json")) == aliveText(p.helperPid(), 1) &&
         secondsSince(ready) < 5 * kAliveSeconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(alive, aliveText(p.helperPid(), 2));
  EXPECT_GT(secondsSince(ready), kAliveSeconds / 2) << "the second write follows a period after the first";
  EXPECT_EQ(p.waitExit(0), -1) << "still running";
}

TEST(Liveness, EndsWhenNoHeartbeatComesInTime) {
  const std::string notice = cat({"Z no ", kHeartbeatFile, " yet: exiting in ",
                                  std::to_string(kFirst - kNotice), " s unless one comes\n"});
  const Steady::time_point start = Steady::now();
  RunningHelper h;
  // The helper's own clock starts between these two moments (far apart when a
  // loader such as Wine's takes seconds to start it).
  const Steady::time_point ready = Steady::now();
  // The plugin's author hears of the missing file a little after its time, long before the end.
  double noticed = -1;
  while (noticed < 0 && secondsSince(start) < kFirst) {
    if (h.process().stderrText().find(notice) != std::string::npos) noticed = secondsSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(noticed, kNotice);
  EXPECT_LT(noticed - std::chrono::duration<double>(ready - start).count(), kNotice + 3);
  ASSERT_EQ(h.process().waitExit(2 * kFirst), 0) << h.process().stderrText();
  EXPECT_GT(secondsSince(start), kFirst);
  const std::string log = h.process().stderrText();
  EXPECT_TRUE(std::regex_search(log, std::regex(cat({"Z no heartbeat from the plugin after ",
                                                     std::to_string(kFirst), " s: exiting\n$"}))))
      << log;
  const size_t first = log.find(notice);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(notice, first + 1), std::string::npos) << "said once: " << log;
}

// Two helpers side by side: one sees its heartbeat freeze, the other sees the file vanish.
TEST(Liveness, EndsOnceTheHeartbeatHasStoppedForTheStaleLimit) {
  RunningHelper frozen, vanished;
  for (int i = 0; i < 5; ++i) {
    writeHeartbeat(frozen.ipc, wallMillis());
    writeHeartbeat(vanished.ipc, wallMillis());
    std::this_thread::sleep_for(kHeartbeatPeriod);
  }
  const int64_t lastMs = wallMillis();
  writeHeartbeat(frozen.ipc, lastMs);
  const Steady::time_point stopped = Steady::now();
  ASSERT_EQ(::unlink((vanished.ipc / "heartbeat.json").c_str()), 0);

  ASSERT_EQ(frozen.process().waitExit(2 * kStale), 0) << frozen.process().stderrText();
  EXPECT_GT(wallMillis() - lastMs, std::chrono::milliseconds(kHeartbeatStaleLimit).count());
  std::string log = frozen.process().stderrText();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(cat({"Z plugin heartbeat is ", thisOrNext(kStale), " s old: exiting\n$"}))))
      << log;

  ASSERT_EQ(vanished.process().waitExit(2 * kStale), 0) << vanished.process().stderrText();
  // The last tick that read it came at most one of the watchdog's seconds before the removal.
  EXPECT_GT(secondsSince(stopped), kStale - 1.0);
  log = vanished.process().stderrText();
  EXPECT_TRUE(std::regex_search(
      log, std::regex(cat({"Z no readable heartbeat for ", thisOrNext(kStale), " s: exiting\n$"}))))
      << log;
}

}  // namespace
}  // namespace pb::testing
