#include "exchange/watchdog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/helper_process.h"

namespace pb {
namespace {

constexpr int64_t kSecond = kNanosPerSecond;
constexpr int64_t kStart = 5 * kSecond;  // the start's monotonic reading; any origin will do
constexpr double kNone = -1;             // no readable heartbeat

struct Tick {
  int64_t sinceStart;  // nanoseconds after the start
  double age;
};

// Ticks once a second from 1 s to `last` s after the start, all with `age`.
std::vector<Tick> everySecond(int first, int last, double age) {
  std::vector<Tick> ticks;
  for (int s = first; s <= last; ++s) ticks.push_back({s * kSecond, age});
  return ticks;
}

std::vector<Tick> concat(std::initializer_list<std::vector<Tick>> parts) {
  std::vector<Tick> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Watchdog, DecidesOnEachTick) {
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    std::string want;  // the exit line at the last tick; "" when every tick continues
  } cases[] = {
      {"no heartbeat ever: ends at the first tick after 20 s", everySecond(1, 21, kNone),
       "no heartbeat from the plugin after 20 s: exiting"},
      {"exactly 20 s does not end", concat({everySecond(1, 19, kNone), {{20 * kSecond, kNone}}}), ""},
      {"a nanosecond past 20 s ends",
       {{20 * kSecond + 1, kNone}},
       "no heartbeat from the plugin after 20 s: exiting"},
      {"a late first heartbeat in time, then silence: the gap counts, not the start",
       concat({everySecond(1, 18, kNone),
               {{19 * kSecond, 0.3}},
               everySecond(20, 29, kNone),
               {{30 * kSecond, kNone}}}),
       "no readable heartbeat for 11 s: exiting"},
      {"a heartbeat that keeps its time: ends once more than 10 s old",
       concat({{{1 * kSecond, 0.6}}, {{2 * kSecond, 5.6}}, {{3 * kSecond, 10.0}}, {{4 * kSecond, 10.4}}}),
       "plugin heartbeat is 10 s old: exiting"},
      {"an age of exactly 10 s does not end", {{1 * kSecond, 10.0}}, ""},
      {"a gap of exactly 10 s does not end", {{1 * kSecond, 0.2}, {11 * kSecond, kNone}}, ""},
      {"a nanosecond past a 10 s gap ends",
       {{1 * kSecond, 0.2}, {11 * kSecond + 1, kNone}},
       "no readable heartbeat for 10 s: exiting"},
      {"a heartbeat that vanishes and comes back: short gaps are tolerated",
       concat({{{1 * kSecond, 0.5}},
               everySecond(2, 10, kNone),
               {{11 * kSecond, 0.5}},
               everySecond(12, 21, kNone)}),
       ""},
      {"a heartbeat that vanishes and comes back, then goes for good",
       concat({{{1 * kSecond, 0.5}},
               everySecond(2, 10, kNone),
               {{11 * kSecond, 0.5}},
               everySecond(12, 22, kNone)}),
       "no readable heartbeat for 11 s: exiting"},
      {"future timestamps while waiting count as none",
       concat({everySecond(1, 20, -0.5), {{21 * kSecond, -3}}}),
       "no heartbeat from the plugin after 20 s: exiting"},
      {"future timestamps while watching count as none",
       concat({{{1 * kSecond, 0.5}}, everySecond(2, 11, -0.001), {{12 * kSecond, -0.001}}}),
       "no readable heartbeat for 11 s: exiting"},
      {"an age of exactly 0 is readable",
       {{1 * kSecond, 0.0}, {21 * kSecond, kNone}},
       "no readable heartbeat for 20 s: exiting"},
      {"never back to waiting: a stale heartbeat still ends after 20 s",
       concat({{{1 * kSecond, 1.0}}, everySecond(2, 11, kNone), {{25 * kSecond, 10.5}}}),
       "plugin heartbeat is 10 s old: exiting"},
      {"age rounds half to even, up", {{1 * kSecond, 11.5}}, "plugin heartbeat is 12 s old: exiting"},
      {"age rounds half to even, down", {{1 * kSecond, 12.5}}, "plugin heartbeat is 12 s old: exiting"},
      {"age just over a half rounds up", {{1 * kSecond, 12.500001}}, "plugin heartbeat is 13 s old: exiting"},
      {"gap rounds half to even, down",
       {{1 * kSecond, 0.5}, {13 * kSecond + kSecond / 2, kNone}},
       "no readable heartbeat for 12 s: exiting"},
      {"gap rounds half to even, up",
       {{1 * kSecond, 0.5}, {14 * kSecond + kSecond / 2, kNone}},
       "no readable heartbeat for 14 s: exiting"},
      {"a very old heartbeat", {{1 * kSecond, 1.7e9}}, "plugin heartbeat is 1700000000 s old: exiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog w(kStart);
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      SCOPED_TRACE("tick " + std::to_string(i));
      Watchdog::Decision d = w.tick({c.ticks[i].age, ""}, kStart + c.ticks[i].sinceStart);
      const bool last = i + 1 == c.ticks.size();
      if (last && !c.want.empty()) {
        EXPECT_TRUE(d.exit);
        EXPECT_EQ(d.line, c.want);
      } else {
        ASSERT_FALSE(d.exit) << d.line;
      }
    }
  }
}

// Without a heartbeat file 5 s after start the plugin's author is told once,
// on the watchdog's own ticks, how long is left; the exit itself is unchanged.
TEST(Watchdog, SaysOnceWhenNoHeartbeatFileHasComeAfterFiveSeconds) {
  const std::string notice = "no heartbeat.json yet: exiting in 15 s unless one comes";
  const std::string unusable = "\"ts_ms\" is not an integer";
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    std::vector<std::string> problems;  // per tick; missing ones are ""
    int noticeAt;                       // the tick (index) with the notice; -1 for none
  } cases[] = {
      {"no file: at the first tick past 5 s, once", everySecond(1, 20, kNone), {}, 5},
      {"exactly 5 s says nothing yet", {{5 * kSecond, kNone}, {5 * kSecond + 1, kNone}}, {}, 1},
      {"ticks late: still the first past 5 s", {{3 * kSecond, kNone}, {9 * kSecond, kNone}}, {}, 1},
      {"a heartbeat before 5 s", concat({{{2 * kSecond, 0.5}}, everySecond(3, 12, kNone)}), {}, -1},
      {"an unusable file is reported by its reason instead", everySecond(1, 20, kNone),
       std::vector<std::string>(20, unusable), -1},
      {"unusable past 5 s, missing after: the time left is no longer 15 s",
       everySecond(1, 20, kNone),
       {"", "", "", "", unusable, unusable},
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog w(kStart);
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      SCOPED_TRACE("tick " + std::to_string(i));
      const std::string problem = i < c.problems.size() ? c.problems[i] : "";
      Watchdog::Decision d = w.tick({c.ticks[i].age, problem}, kStart + c.ticks[i].sinceStart);
      EXPECT_FALSE(d.exit);
      EXPECT_EQ(d.line, static_cast<int>(i) == c.noticeAt ? notice : "");
    }
  }
  // The exit follows at the first tick past 20 s, as ever.
  Watchdog w(kStart);
  for (const Tick& t : everySecond(1, 20, kNone))
    ASSERT_FALSE(w.tick({t.age, ""}, kStart + t.sinceStart).exit);
  EXPECT_EQ(w.tick({kNone, ""}, kStart + 21 * kSecond).line,
            "no heartbeat from the plugin after 20 s: exiting");
}

// The task itself, on a clock that jumps to each deadline: the whole run takes no real time.
TEST(WatchHeartbeatDeathTest, EndsWithStatusZeroWhenNoHeartbeatComes) {
  pb::testing::TempDir ipc;
  ManualClock clock(1700000000000000000, kStart);
  EXPECT_EXIT(
      watchHeartbeat(ipc.path(), StartTime{clock.wallNanos(), kStart}, clock, clock),
      ::testing::ExitedWithCode(0),
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z no heartbeat.json yet: exiting in 15 s unless one "
      "comes\n[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z no heartbeat from the plugin after 20 s: exiting\n$");
}

TEST(WatchHeartbeatDeathTest, EndsWithStatusZeroWhenTheHeartbeatGoesStale) {
  pb::testing::TempDir ipc;
  ManualClock clock(1700000000000000000, kStart);
  // Five seconds old at the start, so eleven at the sixth tick.
  pb::testing::writeFile(ipc / "heartbeat.json", R"({"ts_ms":1699999995000})");
  EXPECT_EXIT(watchHeartbeat(ipc.path(), StartTime{clock.wallNanos(), kStart}, clock, clock),
              ::testing::ExitedWithCode(0), "Z plugin heartbeat is 11 s old: exiting\n$");
}

// A plugin's author hears of a heartbeat file that cannot be used once per
// reason, and once when it can be used again; a missing file says nothing.
TEST(HeartbeatProblems, NotesEachChangeOfReasonOnce) {
  const std::string notInteger = "\"ts_ms\" is not an integer";
  const std::string future = "\"ts_ms\" is in the future";
  const std::string none;
  struct Step {
    const char* name;
    double age;
    const std::string& problem;
    std::string want;  // "" for no line
  } steps[] = {
      {"missing at start", -1, none, ""},
      {"usable at start", 0.5, none, ""},
      {"float", -1, notInteger, "heartbeat.json unusable: \"ts_ms\" is not an integer"},
      {"same reason again", -1, notInteger, ""},
      {"and again", -1, notInteger, ""},
      {"another reason", -3, future, "heartbeat.json unusable: \"ts_ms\" is in the future"},
      {"missing says nothing", -1, none, ""},
      {"the same reason after a gap", -2, future, ""},
      {"usable again", 0.2, none, "heartbeat.json usable again"},
      {"still usable", 1.2, none, ""},
      {"missing while usable", -1, none, ""},
      {"back after missing", 0.1, none, ""},
      {"the first reason once more", -1, notInteger, "heartbeat.json unusable: \"ts_ms\" is not an integer"},
      {"usable at an old age", 11, none, "heartbeat.json usable again"},
  };
  HeartbeatProblems problems;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(problems.note(HeartbeatReading{s.age, s.problem}), s.want);
  }
}

TEST(WatchHeartbeatDeathTest, HandsEachTicksReadingOnBeforeDeciding) {
  pb::testing::TempDir ipc;
  ManualClock clock(1700000000000000000, kStart);
  pb::testing::writeFile(ipc / "heartbeat.json", R"({"ts_ms":1699999995000})");
  auto onReading = [](double age) { fprintf(stderr, "read %.0f\n", age); };
  EXPECT_EXIT(watchHeartbeat(ipc.path(), StartTime{clock.wallNanos(), kStart}, clock, clock, onReading),
              ::testing::ExitedWithCode(0),
              "^read 6\nread 7\nread 8\nread 9\nread 10\nread 11\n[-0-9T:.]+Z plugin heartbeat is 11 s old");
}

}  // namespace
}  // namespace pb
