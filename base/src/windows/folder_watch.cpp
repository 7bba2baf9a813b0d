#include <pagebridge/base/folder_watch.h>
#include <pagebridge/base/path.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string_view>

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
  HANDLE handle() const { return event_; }

 private:
  HANDLE event_;
};

// The system's notification for one folder: ReadDirectoryChangesW, overlapped,
// on the folder's handle (opened with FILE_FLAG_BACKUP_SEMANTICS, and sharing
// everything, so that the folder can still be renamed or removed). Once the
// first read is asked for, the system keeps the changes that come until the next.
class DirectoryNotifier {
 public:
  // `matters` tells of one change (its action and its name) whether it concerns the watch.
  DirectoryNotifier(const std::wstring& folder, std::function<bool(DWORD, std::wstring_view)> matters)
      : matters_(std::move(matters)),
        folder_(CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr)),
        done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (folder_.valid() && done_.valid()) live_ = ask();
  }
  ~DirectoryNotifier() {
    if (pending_) {
      // The system writes into buffer_ until the read is over.
      CancelIoEx(folder_.get(), &overlapped_);
      DWORD n = 0;
      GetOverlappedResult(folder_.get(), &overlapped_, &n, TRUE);
    }
  }
  DirectoryNotifier(const DirectoryNotifier&) = delete;
  DirectoryNotifier& operator=(const DirectoryNotifier&) = delete;

  // Whether changes are being told; false once they no longer can be (the folder gone).
  bool live() const { return live_; }
  // Signalled while a reading waits to be taken.
  HANDLE event() const { return done_.get(); }

  // Takes the finished reading and asks for the next: whether a change in it
  // concerns the watch (or changes were lost). Clears live() when no more can come.
  bool take() {
    DWORD n = 0;
    pending_ = false;
    const bool read = GetOverlappedResult(folder_.get(), &overlapped_, &n, FALSE);
    const bool concerns = !read || n == 0 || concernsUs(n);
    live_ = read && ask();
    return concerns;
  }

 private:
  bool ask() {
    ResetEvent(done_.get());
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = done_.get();
    constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
    pending_ = ReadDirectoryChangesW(folder_.get(), buffer_, sizeof buffer_, FALSE, kChanges, nullptr,
                                     &overlapped_, nullptr);
    return pending_;
  }

  bool concernsUs(DWORD size) const {
    bool concerns = false;
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= size;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      concerns = concerns || matters_(info->Action, name);
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
    return concerns;
  }

  std::function<bool(DWORD, std::wstring_view)> matters_;
  windows::OwnedHandle folder_;
  windows::OwnedHandle done_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  bool live_ = false;
  // DWORD-aligned, as the system writes it.
  alignas(DWORD) char buffer_[16 * 1024];
};

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

// Waits for `notifier`'s reading or `interrupt`: interrupted, a change that
// concerns the watch, or the deadline; with `ended` set when the notification ends.
FolderWatch::Wake waitNotified(DirectoryNotifier& notifier, HANDLE interrupt, int64_t deadline,
                               const Clock& clock, bool* ended) {
  for (;;) {
    // The interrupt first: it wins over a change seen at the same time.
    const HANDLE both[2] = {interrupt, notifier.event()};
    const DWORD got = WaitForMultipleObjects(2, both, FALSE, millisUntil(deadline, clock));
    if (got == WAIT_OBJECT_0) return FolderWatch::Wake::interrupted;
    if (got == WAIT_OBJECT_0 + 1) {
      const bool concerns = notifier.take();
      if (!notifier.live()) {
        *ended = true;
        return FolderWatch::Wake::change;
      }
      if (concerns) return FolderWatch::Wake::change;
      continue;
    }
    if (clock.monotonicNanos() >= deadline) return FolderWatch::Wake::timeout;
  }
}

// The one name told by the system; a timed check (below) once it cannot be.
class NotifiedNameWatch final : public FolderWatch {
 public:
  NotifiedNameWatch(const std::wstring& folder, std::wstring name, const Clock& clock)
      : notifier_(folder, [name = std::move(name)](
                              DWORD, std::wstring_view changed) { return sameName(changed, name); }),
        clock_(clock) {}

  bool ready() const { return interrupt_.ok() && notifier_.live(); }
  void start() override {}
  void interrupt() override { interrupt_.raise(); }
  bool notified() const override { return !ended_; }
  Wake wait(int64_t deadline) override {
    if (ended_) return interrupt_.waitFor(millisUntil(deadline, clock_)) ? Wake::interrupted : Wake::timeout;
    return waitNotified(notifier_, interrupt_.handle(), deadline, clock_, &ended_);
  }

 private:
  DirectoryNotifier notifier_;
  const Clock& clock_;
  Interrupt interrupt_;
  bool ended_ = false;
};

// The timed check of one name.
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
  HANDLE interruptHandle() const { return interrupt_.handle(); }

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

// Arrivals told by the system (a name renamed in, or written: Windows tells
// of the writes, not of the closes after them); the timed check where the
// notification cannot be had or has ended.
class NotifiedArrivalWatch final : public FolderWatch {
 public:
  NotifiedArrivalWatch(std::string folder, std::function<bool(std::string_view)> matters, int64_t period,
                       const Clock& clock)
      : folder_(std::move(folder)), matters_(std::move(matters)), timed_(period, clock), clock_(clock) {}

  void start() override {
    if (started_) return;
    started_ = true;
    const std::optional<std::wstring> wideFolder = windows::wide(folder_.empty() ? "." : folder_);
    if (!wideFolder) return;
    notifier_ =
        std::make_unique<DirectoryNotifier>(*wideFolder, [this](DWORD action, std::wstring_view name) {
          if (action != FILE_ACTION_ADDED && action != FILE_ACTION_RENAMED_NEW_NAME &&
              action != FILE_ACTION_MODIFIED)
            return false;
          return matters_(windows::narrow(name));
        });
    if (!notifier_->live()) notifier_.reset();
  }
  void interrupt() override { timed_.interrupt(); }
  bool notified() const override { return notifier_ != nullptr; }
  Wake wait(int64_t deadline) override {
    if (notifier_ == nullptr) return timed_.wait(deadline);
    bool ended = false;
    const Wake wake = waitNotified(*notifier_, timed_.interruptHandle(), deadline, clock_, &ended);
    // The folder is gone: nothing more can be told for its path.
    if (ended) notifier_.reset();
    return wake;
  }

 private:
  std::string folder_;
  std::function<bool(std::string_view)> matters_;
  ArrivalWatch timed_;
  const Clock& clock_;
  std::unique_ptr<DirectoryNotifier> notifier_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<FolderWatch> watchName(const std::string& folder, const std::string& name,
                                       int64_t periodNanos, WatchHow how, const Clock& clock) {
  if (how != WatchHow::timedOnly) {
    const std::optional<std::wstring> wideFolder = windows::wide(folder.empty() ? "." : folder);
    const std::optional<std::wstring> wideName = windows::wide(name);
    if (wideFolder && wideName) {
      auto notified = std::make_unique<NotifiedNameWatch>(*wideFolder, *wideName, clock);
      if (notified->ready()) return notified;
    }
    if (how == WatchHow::notifiedOnly) return nullptr;
  }
  std::optional<std::wstring> path = windows::wide(childPath(folder, name));
  // A name the system cannot be told never exists: the timed check sees it absent.
  auto watch = std::make_unique<NameWatch>(path.value_or(std::wstring()), periodNanos, clock);
  if (!watch->ready()) return nullptr;
  return watch;
}

std::unique_ptr<FolderWatch> watchArrivals(const std::string& folder,
                                           std::function<bool(std::string_view)> matters, int64_t periodNanos,
                                           WatchHow how, const Clock& clock) {
  if (how == WatchHow::timedOnly) return std::make_unique<ArrivalWatch>(periodNanos, clock);
  return std::make_unique<NotifiedArrivalWatch>(folder, std::move(matters), periodNanos, clock);
}

}  // namespace pb
