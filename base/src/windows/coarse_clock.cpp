#include <pagebridge/base/coarse_clock.h>
#include <windows.h>

namespace pb {

int64_t coarseWallSeconds() {
  // The system time as of the last tick: Windows' cheap wall clock.
  constexpr int64_t kUnixEpochTicks = 116444736000000000;  // 100 ns ticks from 1601
  constexpr int64_t kTicksPerSecond = 10000000;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int64_t ticks = static_cast<int64_t>((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
  return (ticks - kUnixEpochTicks) / kTicksPerSecond;
}

}  // namespace pb
