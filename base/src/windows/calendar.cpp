#include <pagebridge/base/calendar.h>
#include <windows.h>

namespace pb {
namespace {

constexpr int64_t kUnixEpochTicks = 116444736000000000;  // 100 ns ticks from 1601
constexpr int64_t kTicksPerSecond = 10000000;

FILETIME fileTimeOf(int64_t unixSeconds) {
  const uint64_t ticks = static_cast<uint64_t>(unixSeconds * kTicksPerSecond + kUnixEpochTicks);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

CalendarTime fromSystemTime(const SYSTEMTIME& t) {
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace

// The system's calendar counts from 1601: earlier moments show as the epoch's start.
CalendarTime utcCalendarTime(int64_t unixSeconds) {
  const FILETIME at = fileTimeOf(unixSeconds);
  SYSTEMTIME utc{};
  if (unixSeconds < -kUnixEpochTicks / kTicksPerSecond || !FileTimeToSystemTime(&at, &utc)) return {};
  return fromSystemTime(utc);
}

CalendarTime localCalendarTime(int64_t unixSeconds) {
  const FILETIME at = fileTimeOf(unixSeconds);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  // The zone's rules for that date (summer time as it was then), as localtime gives them.
  if (unixSeconds < -kUnixEpochTicks / kTicksPerSecond || !FileTimeToSystemTime(&at, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return {};
  }
  return fromSystemTime(local);
}

}  // namespace pb
