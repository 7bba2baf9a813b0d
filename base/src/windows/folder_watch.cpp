#include <pagebridge/base/folder_watch.h>
#include <pagebridge/base/path.h>
#include <windows.h>

#include <algorithm>

#include "wide.h"

namespace pb {
namespace {

constexpr int64_t kNanosPerMilli = 1'000'000;

// Milliseconds to wait until `deadline`, rounded up so a wait never ends early.
DWORD millisUntil(int64_t deadline, const Clock& clock) {
  const int64_t left = deadline - clock.monotonicNanos();
  if (left <= 0) return 0;
  return static_cast<DWORD>(
      std::min<int64_t>((left + kNanosPerMilli - 1) / kNanosPerMilli, 24 * 3600 * 1000));
}

// What the timed check of a name compares, read without opening the file (an
// open handle would stand in the way of its replacement): a file renamed over
// the name has its own creation and write times.
struct FileMark {
  bool exists = false;
  DWORD attributes = 0;
  uint64_t size = 0;
  uint64_t created = 0;
  uint64_t written = 0;
  bool operator==(const FileMark&) const = default;
};

uint64_t ticksOf(FILETIME t) {
  return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

FileMark markOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return {};
  return {true, data.dwFileAttributes, (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow,
          ticksOf(data.ftCreationTime), ticksOf(data.ftLastWriteTime)};
}

// An event that interrupt() sets and the next wait takes (it resets as it is
// taken, so interrupts made before one wait end that wait alone).
class Interrupt {
 public:
  Interrupt() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~Interrupt() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;
  bool ok() const { return event_ != nullptr; }
  void raise() { SetEvent(event_); }
  // Whether the interrupt came within `millis`.
  bool waitFor(DWORD millis) { return WaitForSingleObject(event_, millis) == WAIT_OBJECT_0; }

 private:
  HANDLE event_;
};

// Windows' notification (ReadDirectoryChangesW) is not used yet: every watch here is timed.
class NameWatch final : public FolderWatch {
 public:
  NameWatch(std::wstring path, int64_t period, const Clock& clock)
      : path_(std::move(path)),
        period_(std::max<int64_t>(1, period)),  // divided by below
        clock_(clock),
        last_(markOf(path_)),
        next_(clock.monotonicNanos() + period_) {}

  bool ready() const { return interrupt_.ok(); }
  void start() override {}
  void interrupt() override { interrupt_.raise(); }
  bool notified() const override { return false; }

  Wake wait(int64_t deadline) override {
    for (;;) {
      if (interrupt_.waitFor(millisUntil(std::min(deadline, next_), clock_))) return Wake::interrupted;
      const int64_t now = clock_.monotonicNanos();
      if (now >= next_) {
        // Keeps the phase; a late look does not make the next one come sooner.
        next_ += std::max<int64_t>(1, (now - next_) / period_ + 1) * period_;
        const FileMark mark = markOf(path_);
        if (!(mark == last_)) {
          last_ = mark;
          return Wake::change;
        }
      }
      if (now >= deadline) return Wake::timeout;
    }
  }

 private:
  std::wstring path_;
  int64_t period_;
  const Clock& clock_;
  FileMark last_;
  int64_t next_;
  Interrupt interrupt_;
};

// Reports a change after each period of waiting, for the caller to look.
class ArrivalWatch final : public FolderWatch {
 public:
  ArrivalWatch(int64_t period, const Clock& clock) : period_(std::max<int64_t>(0, period)), clock_(clock) {}

  void start() override {}
  void interrupt() override { interrupt_.raise(); }
  bool notified() const override { return false; }

  Wake wait(int64_t deadline) override {
    const int64_t until = std::min(deadline, clock_.monotonicNanos() + period_);
    if (interrupt_.waitFor(millisUntil(until, clock_))) return Wake::interrupted;
    if (clock_.monotonicNanos() >= deadline) return Wake::timeout;
    return Wake::change;
  }

 private:
  int64_t period_;
  const Clock& clock_;
  Interrupt interrupt_;
};

}  // namespace

std::unique_ptr<FolderWatch> watchName(const std::string& folder, const std::string& name,
                                       int64_t periodNanos, WatchHow how, const Clock& clock) {
  if (how == WatchHow::notifiedOnly) return nullptr;
  std::optional<std::wstring> path = windows::wide(childPath(folder, name));
  // A name the system cannot be told never exists: the timed check sees it absent.
  auto watch = std::make_unique<NameWatch>(path.value_or(std::wstring()), periodNanos, clock);
  if (!watch->ready()) return nullptr;
  return watch;
}

std::unique_ptr<FolderWatch> watchArrivals(const std::string& /*folder*/,
                                           std::function<bool(std::string_view)> /*matters*/,
                                           int64_t periodNanos, WatchHow /*how*/, const Clock& clock) {
  return std::make_unique<ArrivalWatch>(periodNanos, clock);
}

}  // namespace pb
