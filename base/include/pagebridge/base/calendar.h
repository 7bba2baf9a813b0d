// A moment as a calendar date and time of day, in UTC or in the local time
// zone the system is set to, for the times the log shows.
#pragma once

#include <cstdint>

namespace pb {

struct CalendarTime {
  int year = 1970;  // e.g. 2024
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;  // 0 to 60 (a leap second)
};

// `unixSeconds` (seconds since the Unix epoch) in UTC.
CalendarTime utcCalendarTime(int64_t unixSeconds);

// `unixSeconds` in the local time zone.
CalendarTime localCalendarTime(int64_t unixSeconds);

}  // namespace pb
