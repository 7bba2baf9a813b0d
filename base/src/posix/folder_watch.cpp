/*
 * Waits until a named file or a folder's contents change, the wait is interrupted, or a deadline
 * on the monotonic clock passes. watchName and watchArrivals build the two kinds of watch; both
 * poll a Waker, which interrupt() raises, together with a Notifier when there is one. Without a
 * Notifier, NameWatch compares stat marks once per period, while ArrivalWatch reports a change
 * after each full period and leaves the looking to the caller.
 */
#include <pagebridge/base/folder_watch.h>
#include <pagebridge/base/path.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "../folder_watch_parts.h"

namespace pb {
namespace {

using watch_parts::Notifier;
using watch_parts::Waker;

constexpr int64_t kNanosPerMilli = 1'000'000;

// Milliseconds for poll(2) until `deadline`, rounded up so a wait never ends early.
int millisUntil(int64_t deadline, const Clock& clock) {
  const int64_t left = deadline - clock.monotonicNanos();
  if (left <= 0) return 0;
  // 1'200'000 ns left give 2 ms. The cap of 24 hours keeps the count within int.
  return static_cast<int>(std::min<int64_t>((left + kNanosPerMilli - 1) / kNanosPerMilli, 24 * 3600 * 1000));
}

// What the timed check of a name compares.
struct FileMark {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  // ctime also catches a rewrite whose mtime was set back, as the inode catches a file renamed
  // into place.
  timespec mtime{}, ctime{};
  bool operator==(const FileMark& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileMark markOf(const std::string& path) {
  struct stat st {};
  // A name that stat cannot reach gets the default mark, so both its appearing and its vanishing
  // count as changes.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

class NameWatch final : public FolderWatch {
 public:
  NameWatch(std::string path, int64_t period, std::unique_ptr<Notifier> notifier, const Clock& clock)
      : path_(std::move(path)),
        period_(std::max<int64_t>(1, period)),  // divided by below
        clock_(clock),
        notifier_(std::move(notifier)),
        last_(notifier_ ? FileMark{} : markOf(path_)),
        next_(clock.monotonicNanos() + period_) {}

  bool ready() const { return waker_.ok(); }
  void start() override {}
  void interrupt() override { waker_.raise(); }
  bool notified() const override { return notifier_ != nullptr; }

  Wake wait(int64_t deadline) override { return notifier_ ? waitNotified(deadline) : waitTimed(deadline); }

 private:
  Wake waitNotified(int64_t deadline) {
    for (;;) {
      pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {notifier_->fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, millisUntil(deadline, clock_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Wake::timeout;
      // The waker goes first: a notification that came with it stays undrained for the next wait.
      if (fds[0].revents) {
        waker_.clear();
        return Wake::interrupted;
      }
      bool ended = false;
      if (notifier_->drain(&ended)) return Wake::change;
    }
  }

  Wake waitTimed(int64_t deadline) {
    for (;;) {
      const int64_t until = std::min(deadline, next_);
      pollfd fd = {waker_.fd(), POLLIN, 0};
      int n = ::poll(&fd, 1, millisUntil(until, clock_));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        waker_.clear();
        return Wake::interrupted;
      }
      const int64_t now = clock_.monotonicNanos();
      // With a period of 100, next_ at 1000 and now at 1250, next_ moves by (250 / 100 + 1) * 100
      // to 1300: one look stands for those due at 1000, 1100 and 1200.
      if (now >= next_) {
        // Keeps the phase; a late look does not make the next one come sooner.
        next_ += std::max<int64_t>(1, (now - next_) / period_ + 1) * period_;
        FileMark mark = markOf(path_);
        if (!(mark == last_)) {
          last_ = mark;
          return Wake::change;
        }
      }
      // Tested after the look, so a change found right at the deadline is reported instead of a
      // timeout.
      if (now >= deadline) return Wake::timeout;
    }
  }

  std::string path_;
  int64_t period_;
  const Clock& clock_;
  // Members are initialised in the order declared here: last_ tests notifier_ and reads path_, and
  // next_ adds period_, so those three must stay above them.
  std::unique_ptr<Notifier> notifier_;
  FileMark last_;
  int64_t next_;
  Waker waker_;
};

class ArrivalWatch final : public FolderWatch {
 public:
  ArrivalWatch(std::string folder, std::function<bool(std::string_view)> matters, int64_t period,
               WatchHow how, const Clock& clock)
      : folder_(std::move(folder)), matters_(std::move(matters)), period_(period), how_(how), clock_(clock) {}

  void start() override {
    // Set up once only: when no notifier could be made, or it ended later, the watch stays timed
    // for good.
    if (started_) return;
    started_ = true;
    if (how_ != WatchHow::timedOnly) notifier_ = watch_parts::notifyArrivals(folder_, matters_);
  }
  void interrupt() override { waker_.raise(); }
  bool notified() const override { return notifier_ != nullptr; }

  Wake wait(int64_t deadline) override {
    start();
    const int periodMillis = static_cast<int>(std::clamp<int64_t>(period_ / kNanosPerMilli, 0, INT32_MAX));
    for (;;) {
      const int left = millisUntil(deadline, clock_);
      const bool timed = notifier_ == nullptr;
      // With a period of 500 ms and 2000 ms left, a timed watch polls for 500 ms and then reports
      // a change; with 300 ms left it polls for 300 ms and reports the timeout.
      const int slice = timed && left > periodMillis ? periodMillis : left;
      pollfd fds[2] = {{waker_.fd(), POLLIN, 0}, {timed ? -1 : notifier_->fd(), POLLIN, 0}};
      const int ready = ::poll(fds, timed ? 1 : 2, slice);
      if (ready < 0) {
        // A signal ends this wait, whereas NameWatch polls again.
        if (errno == EINTR) return Wake::interrupted;
        // Nothing here fails for good; do not spin if it does.
        if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 20)));
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        waker_.clear();
        return Wake::interrupted;
      }
      if (ready > 0 && !timed && (fds[1].revents & POLLIN)) {
        bool ended = false;
        const bool hit = notifier_->drain(&ended);
        // Dropped before the hit is reported, so the next wait already runs timed and notified()
        // turns false.
        if (ended) notifier_.reset();
        if (hit) return Wake::change;
      }
      if (millisUntil(deadline, clock_) == 0) return Wake::timeout;
      if (timed && ready == 0) return Wake::change;
    }
  }

 private:
  std::string folder_;
  std::function<bool(std::string_view)> matters_;
  int64_t period_;
  WatchHow how_;
  const Clock& clock_;
  bool started_ = false;
  std::unique_ptr<Notifier> notifier_;
  Waker waker_;
};

}  // namespace

std::unique_ptr<FolderWatch> watchName(const std::string& folder, const std::string& name,
                                       int64_t periodNanos, WatchHow how, const Clock& clock) {
  std::unique_ptr<Notifier> notifier;
  if (how != WatchHow::timedOnly) notifier = watch_parts::notifyName(folder, name);
  // Null comes back only for notifiedOnly; in the other modes a watch without a notifier compares
  // marks.
  if (how == WatchHow::notifiedOnly && !notifier) return nullptr;
  auto watch = std::make_unique<NameWatch>(childPath(folder, name), periodNanos, std::move(notifier), clock);
  // A notified watch that could never be woken is no watch.
  if (how == WatchHow::notifiedOnly && !watch->ready()) return nullptr;
  return watch;
}

std::unique_ptr<FolderWatch> watchArrivals(const std::string& folder,
                                           std::function<bool(std::string_view)> matters, int64_t periodNanos,
                                           WatchHow how, const Clock& clock) {
  return std::make_unique<ArrivalWatch>(folder, std::move(matters), periodNanos, how, clock);
}

}  // namespace pb
