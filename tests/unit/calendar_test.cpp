/*
 * Checks the conversion of seconds since the epoch into calendar fields. The UTC cases carry fixed
 * answers, including a negative count and one past the signed 32-bit range; the local cases take
 * theirs from localtime_r at run time, so they hold in whatever zone the machine uses.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/calendar.h>

#include <ctime>

namespace pb {
namespace {

TEST(CalendarTime, InUtc) {
  struct Case {
    const char* name;
    int64_t seconds;
    CalendarTime want;
  } cases[] = {
      {"the epoch", 0, {1970, 1, 1, 0, 0, 0}},
      {"an ordinary moment", 784111777, {1994, 11, 6, 8, 49, 37}},
      {"a leap day", 951825600, {2000, 2, 29, 12, 0, 0}},
      {"before the epoch", -1, {1969, 12, 31, 23, 59, 59}},
      {"beyond 32 bits", 4102444800, {2100, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CalendarTime got = utcCalendarTime(c.seconds);
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
  }
}

// The local time is the system's: the same fields the C library gives.
TEST(CalendarTime, InTheLocalZone) {
  // The last value is midnight UTC on 1 July 2024, so a zone behind UTC must give 30 June, another
  // day and month.
  for (int64_t seconds : {int64_t{0}, int64_t{784111777}, int64_t{1719792000}}) {
    SCOPED_TRACE(seconds);
    const time_t t = static_cast<time_t>(seconds);
    tm want{};
    ASSERT_NE(::localtime_r(&t, &want), nullptr);
    const CalendarTime got = localCalendarTime(seconds);
    // tm counts years from 1900 and months from 0: November 1994 is tm_year 94 and tm_mon 10.
    EXPECT_EQ(got.year, want.tm_year + 1900);
    EXPECT_EQ(got.month, want.tm_mon + 1);
    EXPECT_EQ(got.day, want.tm_mday);
    EXPECT_EQ(got.hour, want.tm_hour);
    EXPECT_EQ(got.minute, want.tm_min);
    EXPECT_EQ(got.second, want.tm_sec);
  }
}

}  // namespace
}  // namespace pb
