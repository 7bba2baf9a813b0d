/*
 * Feeds made-up heartbeat ages and monotonic times to the code that ends the helper when the
 * plugin falls silent, and checks when it ends and what it says. Cases are lists of Tick; a fresh
 * Watchdog takes each list in order, since its answer depends on the ticks before. Expected times
 * and texts are computed from the contract's figures, so the cases follow a change of those while
 * the static_assert holds. The death tests run watchHeartbeat itself against a temporary folder
 * and a manual clock, in a child process because the call ends its process.
 */
#include "exchange/watchdog.h"

#include <gtest/gtest.h>
#include <pagebridge/contract.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/helper_process.h"

namespace pb {
namespace {

constexpr int64_t kSecond = kNanosPerSecond;
constexpr int64_t kStart = 5 * kSecond;  // the start's monotonic reading; any origin will do
// Other negative ages count as no heartbeat too, which the future timestamps (-0.5, -3) rely on; 0
// is already readable.
constexpr double kNone = -1;             // no readable heartbeat
// The contract's figures, in whole seconds.
constexpr int kFirst = static_cast<int>(kFirstHeartbeatLimit.count());
constexpr int kStale = static_cast<int>(kHeartbeatStaleLimit.count());
constexpr int kNotice = static_cast<int>(kMissingHeartbeatNotice.count());
// The cases below lean on this order of the figures, and round ages far above the limit.
static_assert(kNotice > 2 && kNotice < kFirst && kStale > 1 && kStale < kFirst && kStale < 100);

// The parts joined (a + b of texts upsets g++ 12's -Wrestrict).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string all;
  for (std::string_view p : parts) all.append(p);
  return all;
}

std::string firstLine() {
  return cat({"no heartbeat from the plugin after ", std::to_string(kFirst), " s: exiting"});
}
std::string gapLine(int seconds) {
  // The gap runs from the last readable heartbeat to the current tick, on the monotonic clock;
  // ageLine instead gives the age handed in with the tick.
  return cat({"no readable heartbeat for ", std::to_string(seconds), " s: exiting"});
}
std::string ageLine(int64_t seconds) {
  return cat({"plugin heartbeat is ", std::to_string(seconds), " s old: exiting"});
}
std::string noticeLine() {
  // The time left is counted from the notice's nominal time, not from the tick that says it: with
  // figures of, say, 10 s and 30 s it reads 20 s even when a late tick comes at 14 s.
  return cat(
      {"no ", kHeartbeatFile, " yet: exiting in ", std::to_string(kFirst - kNotice), " s unless one comes"});
}

struct Tick {
  // Nanoseconds let a case land exactly on a limit or one past it.
  int64_t sinceStart;  // nanoseconds after the start
  // In seconds, and set apart from sinceStart: a case may give ages that do not grow in step with
  // the ticks.
  double age;
};

// Ticks once a second from `first` s to `last` s after the start, all with `age`.
std::vector<Tick> everySecond(int first, int last, double age) {
  std::vector<Tick> ticks;
  // Both ends are included, and a first above last gives no ticks. Starting at 1, index i holds
  // second i + 1, which the tick indexes below rely on.
  for (int s = first; s <= last; ++s) ticks.push_back({s * kSecond, age});
  return ticks;
}

std::vector<Tick> concat(std::initializer_list<std::vector<Tick>> parts) {
  std::vector<Tick> all;
  // Parts are appended as given, not sorted, so the caller must list them in time order.
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Watchdog, DecidesOnEachTick) {
  struct Case {
    const char* name;
    // The first readable heartbeat ends the waiting for good; from then on the stale limit applies
    // to the age and to the gap since the last readable tick. With one at kFirst - 1 s and silence
    // after it, the tick at kFirst + kStale s makes a gap of kStale + 1 s and ends.
    std::vector<Tick> ticks;
    // Seconds in the line are rounded, halves to the even number: a heartbeat at 1 s and a tick at
    // 101.5 s make a gap of 100.5 s, written 100, while a tick at 102.5 s is written 102. The
    // decision takes the unrounded value, so an age of kStale + 0.4 ends although its line says
    // kStale.
    std::string want;  // the exit line at the last tick; "" when every tick continues
  } cases[] = {
      {"no heartbeat ever: ends at the first tick past the first heartbeat's limit",
       everySecond(1, kFirst + 1, kNone), firstLine()},
      {"exactly the limit does not end",
       concat({everySecond(1, kFirst - 1, kNone), {{kFirst * kSecond, kNone}}}), ""},
      {"a nanosecond past the limit ends", {{kFirst * kSecond + 1, kNone}}, firstLine()},
      {"a late first heartbeat in time, then silence: the gap counts, not the start",
       concat({everySecond(1, kFirst - 2, kNone),
               {{(kFirst - 1) * kSecond, 0.3}},
               everySecond(kFirst, kFirst + kStale - 1, kNone),
               {{(kFirst + kStale) * kSecond, kNone}}}),
       gapLine(kStale + 1)},
      {"a heartbeat that keeps its time: ends once older than the stale limit",
       {{1 * kSecond, 0.6},
        {2 * kSecond, kStale / 2 + 0.6},
        {3 * kSecond, static_cast<double>(kStale)},
        {4 * kSecond, kStale + 0.4}},
       ageLine(kStale)},
      {"an age of exactly the stale limit does not end", {{1 * kSecond, static_cast<double>(kStale)}}, ""},
      {"a gap of exactly the stale limit does not end",
       {{1 * kSecond, 0.2}, {(1 + kStale) * kSecond, kNone}},
       ""},
      {"a nanosecond past the stale limit's gap ends",
       {{1 * kSecond, 0.2}, {(1 + kStale) * kSecond + 1, kNone}},
       gapLine(kStale)},
      {"a heartbeat that vanishes and comes back: short gaps are tolerated",
       concat({{{1 * kSecond, 0.5}},
               everySecond(2, kStale, kNone),
               {{(kStale + 1) * kSecond, 0.5}},
               everySecond(kStale + 2, 2 * kStale + 1, kNone)}),
       ""},
      {"a heartbeat that vanishes and comes back, then goes for good",
       concat({{{1 * kSecond, 0.5}},
               everySecond(2, kStale, kNone),
               {{(kStale + 1) * kSecond, 0.5}},
               everySecond(kStale + 2, 2 * kStale + 2, kNone)}),
       gapLine(kStale + 1)},
      {"future timestamps while waiting count as none",
       concat({everySecond(1, kFirst, -0.5), {{(kFirst + 1) * kSecond, -3}}}), firstLine()},
      {"future timestamps while watching count as none",
       concat({{{1 * kSecond, 0.5}}, everySecond(2, kStale + 1, -0.001), {{(kStale + 2) * kSecond, -0.001}}}),
       gapLine(kStale + 1)},
      {"an age of exactly 0 is readable",
       {{1 * kSecond, 0.0}, {(kFirst + 1) * kSecond, kNone}},
       gapLine(kFirst)},
      {"never back to waiting: a stale heartbeat still ends after the first heartbeat's limit",
       concat({{{1 * kSecond, 1.0}},
               everySecond(2, kStale + 1, kNone),
               {{(kFirst + 5) * kSecond, kStale + 0.4}}}),
       ageLine(kStale)},
      {"age rounds half to even, down", {{1 * kSecond, 100.5}}, ageLine(100)},
      {"age rounds half to even, up", {{1 * kSecond, 101.5}}, ageLine(102)},
      {"age just over a half rounds up", {{1 * kSecond, 100.500001}}, ageLine(101)},
      {"gap rounds half to even, down",
       {{1 * kSecond, 0.5}, {101 * kSecond + kSecond / 2, kNone}},
       gapLine(100)},
      {"gap rounds half to even, up",
       {{1 * kSecond, 0.5}, {102 * kSecond + kSecond / 2, kNone}},
       gapLine(102)},
      {"a very old heartbeat", {{1 * kSecond, 1.7e9}}, ageLine(1700000000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog w(kStart);
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      SCOPED_TRACE("tick " + std::to_string(i));
      // Ticks carry absolute monotonic readings, so sinceStart is added to the same kStart the
      // object was made with. The empty reason stands for a file that is simply missing.
      Watchdog::Decision d = w.tick({c.ticks[i].age, ""}, kStart + c.ticks[i].sinceStart);
      const bool last = i + 1 == c.ticks.size();
      // A wanted exit must come at the last tick and no earlier; when none is wanted, the last
      // tick has to continue like the others.
      if (last && !c.want.empty()) {
        EXPECT_TRUE(d.exit);
        EXPECT_EQ(d.line, c.want);
      } else {
        // The line is not compared here, as a tick that continues may still carry the notice.
        // ASSERT leaves the test, since ticks after an exit would mean nothing.
        ASSERT_FALSE(d.exit) << d.line;
      }
    }
  }
}

// Without a heartbeat file some seconds after start the plugin's author is told
// once, on the watchdog's own ticks, how long is left; the exit itself is unchanged.
TEST(Watchdog, SaysOnceWhenNoHeartbeatFileHasComeInTime) {
  const std::string notice = noticeLine();
  const std::string unusable = cat({"\"", kHeartbeatTimeKey, "\" is not an integer"});
  // The two unusable readings fall at kNotice s and kNotice + 1 s, the second being the tick where
  // the notice would be due. If kNotice were 10, that is nine empty entries and then indexes 9 and
  // 10.
  std::vector<std::string> unusableLate(kNotice - 1, "");
  unusableLate.insert(unusableLate.end(), 2, unusable);
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    std::vector<std::string> problems;  // per tick; missing ones are ""
    // For ticks from everySecond(1, ...), index kNotice is the tick at kNotice + 1 s, the first
    // one past the time.
    int noticeAt;                       // the tick (index) with the notice; -1 for none
  } cases[] = {
      {"no file: at the first tick past the notice's time, once", everySecond(1, kFirst, kNone), {}, kNotice},
      {"exactly the notice's time says nothing yet",
       {{kNotice * kSecond, kNone}, {kNotice * kSecond + 1, kNone}},
       {},
       1},
      {"ticks late: still the first past the notice's time",
       {{(kNotice - 2) * kSecond, kNone}, {(kNotice + 4) * kSecond, kNone}},
       {},
       1},
      {"a heartbeat before the notice's time",
       concat({{{1 * kSecond, 0.5}}, everySecond(2, kStale + 1, kNone)}),
       {},
       -1},
      {"an unusable file is reported by its reason instead", everySecond(1, kFirst, kNone),
       std::vector<std::string>(kFirst, unusable), -1},
      {"unusable past the notice's time, missing after: the time left is no longer right",
       everySecond(1, kFirst, kNone), unusableLate, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog w(kStart);
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      SCOPED_TRACE("tick " + std::to_string(i));
      const std::string problem = i < c.problems.size() ? c.problems[i] : "";
      Watchdog::Decision d = w.tick({c.ticks[i].age, problem}, kStart + c.ticks[i].sinceStart);
      // The longest runs stop at kFirst s, exactly the limit, which does not end.
      EXPECT_FALSE(d.exit);
      // Each other tick must have an empty line; this is what shows that the notice comes only
      // once.
      EXPECT_EQ(d.line, static_cast<int>(i) == c.noticeAt ? notice : "");
    }
  }
  // The exit follows at the first tick past the first heartbeat's limit, as ever.
  Watchdog w(kStart);
  // This run passes the notice on its way, so the check after it also shows that the notice does
  // not move the exit.
  for (const Tick& t : everySecond(1, kFirst, kNone))
    ASSERT_FALSE(w.tick({t.age, ""}, kStart + t.sinceStart).exit);
  EXPECT_EQ(w.tick({kNone, ""}, kStart + (kFirst + 1) * kSecond).line, firstLine());
}

// The task itself, on a clock that jumps to each deadline: the whole run takes no real time.
TEST(WatchHeartbeatDeathTest, EndsWithStatusZeroWhenNoHeartbeatComes) {
  pb::testing::TempDir ipc;
  ManualClock clock(1700000000000000000, kStart);
  // The clock is passed twice, so that time readings and waits stay in step. The pattern is
  // anchored at both ends: the notice and the exit line, in that order, must be all that is
  // written to stderr. The twelve characters before Z run from hours to milliseconds, as in
  // 12:34:56.789.
  EXPECT_EXIT(watchHeartbeat(ipc.path(), StartTime{clock.wallNanos(), kStart}, clock, clock),
              ::testing::ExitedWithCode(0),
              cat({"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z ", noticeLine(),
                   "\n[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z ", firstLine(), "\n$"}));
}

// A heartbeat half the stale limit old at the start, so one second past the limit
// at the tick that ends the helper.
std::string halfStaleHeartbeat() {
  // The base is the manual clock's wall time in milliseconds; keep it equal to the
  // 1700000000000000000 ns in the tests, or the ages shift. Halving drops a remainder: a limit of
  // 7 s gives a heartbeat 3 s old, and the tick at 5 s reads 8.
  return heartbeatJsonOfMillis(1700000000000 - kStale / 2 * 1000);
}

TEST(WatchHeartbeatDeathTest, EndsWithStatusZeroWhenTheHeartbeatGoesStale) {
  pb::testing::TempDir ipc;
  ManualClock clock(1700000000000000000, kStart);
  pb::testing::writeFile(ipc / "heartbeat.json", halfStaleHeartbeat());
  // Nothing rewrites the file, so its age grows with the clock. An age of exactly kStale still
  // passes, hence the end at kStale + 1. The pattern has no start anchor and looks only at how the
  // output ends.
  EXPECT_EXIT(watchHeartbeat(ipc.path(), StartTime{clock.wallNanos(), kStart}, clock, clock),
              ::testing::ExitedWithCode(0), cat({"Z ", ageLine(kStale + 1), "\n$"}));
}

// A plugin's author hears of a heartbeat file that cannot be used once per
// reason, and once when it can be used again; a missing file says nothing.
TEST(HeartbeatProblems, NotesEachChangeOfReasonOnce) {
  const std::string notInteger = "\"ts_ms\" is not an integer";
  const std::string future = "\"ts_ms\" is in the future";
  // Named because Step keeps a reference to its reason: these strings must outlive the array.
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
  // One object takes all the steps, so their order matters: each expected line depends on the
  // steps before it.
  HeartbeatProblems problems;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // A missing file leaves the remembered state alone: the future timestamp reported at -3 stays
    // quiet at -2 after the gap. A reason told earlier is told anew once the state has changed in
    // between.
    EXPECT_EQ(problems.note(HeartbeatReading{s.age, s.problem}), s.want);
  }
}

TEST(WatchHeartbeatDeathTest, HandsEachTicksReadingOnBeforeDeciding) {
  pb::testing::TempDir ipc;
  ManualClock clock(1700000000000000000, kStart);
  pb::testing::writeFile(ipc / "heartbeat.json", halfStaleHeartbeat());
  // Writes to stderr, the stream the death test matches, so readings and the exit line form one
  // text whose order can be checked.
  auto onReading = [](double age) { fprintf(stderr, "read %.0f\n", age); };
  std::string reads = "^";
  // The first tick comes one second after the start. With a limit of 10 s the ages read are 6 to
  // 11, and the 11 must appear before the exit line it causes.
  for (int age = kStale / 2 + 1; age <= kStale + 1; ++age) reads += cat({"read ", std::to_string(age), "\n"});
  EXPECT_EXIT(watchHeartbeat(ipc.path(), StartTime{clock.wallNanos(), kStart}, clock, clock, onReading),
              ::testing::ExitedWithCode(0), cat({reads, "[-0-9T:.]+Z ", ageLine(kStale + 1)}));
}

}  // namespace
}  // namespace pb
