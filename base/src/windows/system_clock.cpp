#include <pagebridge/base/clock.h>
#include <windows.h>

namespace pb {
namespace {

// CreateWaitableTimerExW's flag for a timer that wakes to the 100 ns rather
// than on the scheduler's tick (Windows 10 1803 and later), which MinGW lacks.
constexpr DWORD kHighResolutionTimer = 0x00000002;

// 100 ns ticks from 1601 to the Unix epoch.
constexpr int64_t kUnixEpochTicks = 116444736000000000;

int64_t counterFrequency() {
  LARGE_INTEGER f{};
  QueryPerformanceFrequency(&f);
  return f.QuadPart;
}

class SystemClock final : public Clock {
 public:
  int64_t wallNanos() const override {
    FILETIME t{};
    GetSystemTimePreciseAsFileTime(&t);
    const int64_t ticks = static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
    return (ticks - kUnixEpochTicks) * 100;
  }
  int64_t monotonicNanos() const override {
    static const int64_t frequency = counterFrequency();
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    // Whole seconds first, so that the product cannot overflow.
    return c.QuadPart / frequency * kNanosPerSecond + c.QuadPart % frequency * kNanosPerSecond / frequency;
  }
};

class SystemSleeper final : public Sleeper {
 public:
  void sleepUntil(int64_t monotonicNanos) override {
    // A high-resolution timer where the system has one: Sleep() wakes on the 15.6 ms scheduler tick.
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
    if (timer == nullptr) timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    for (int64_t now; (now = systemClock().monotonicNanos()) < monotonicNanos;) {
      LARGE_INTEGER due{};
      due.QuadPart = -((monotonicNanos - now + 99) / 100);  // negative: relative, in 100 ns units
      if (timer == nullptr || !SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        Sleep(static_cast<DWORD>((monotonicNanos - now + 999999) / 1000000));
      } else {
        WaitForSingleObject(timer, INFINITE);
      }
    }
    if (timer != nullptr) CloseHandle(timer);
  }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

Sleeper& systemSleeper() {
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace pb
