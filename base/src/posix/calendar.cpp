/*
 * Splits Unix seconds into calendar fields, in UTC or local time, through the reentrant C library
 * calls.
 */
#include <pagebridge/base/calendar.h>

#include <ctime>

namespace pb {
namespace {

CalendarTime fromTm(const tm& t) {
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

}  // namespace

CalendarTime utcCalendarTime(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm u{};
  ::gmtime_r(&t, &u);
  return fromTm(u);
}

CalendarTime localCalendarTime(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm l{};
  ::localtime_r(&t, &l);
  return fromTm(l);
}

}  // namespace pb
