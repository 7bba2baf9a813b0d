#include "front/state_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pb {
namespace {

// Milliseconds for poll(2) until `deadline`, rounded up so a wait never ends early.
int pollTimeout(int64_t deadline, const Clock& clock) {
  const int64_t left = deadline - clock.monotonicNanos();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 24 * 3600 * 1000));
}

// An eventfd that ends a wait from another thread.
class Interrupter {
 public:
  Interrupter() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Interrupter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void raise() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void clear() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

// Watches the file itself: its own closes after writing, and its link count or
// name changing (replaced by a rename over it, removed, renamed away), after
// which the watch moves to whatever the name stands for now. Only while the
// name stands for nothing is the folder watched, to see it appear; so the other
// files written in the folder every second (the helper's alive file, the
// plugin's heartbeat) wake nothing.
class InotifyWatch final : public StateWatch {
 public:
  InotifyWatch(int fd, std::string folder, std::string fileName, const Clock& clock)
      : fd_(fd),
        folder_(std::move(folder)),
        path_(folder_ + "/" + fileName),
        name_(std::move(fileName)),
        clock_(clock) {}
  ~InotifyWatch() override { ::close(fd_); }
  // Watches what the name stands for now; false when neither the file nor the
  // folder can be watched.
  bool arm() {
    constexpr uint32_t kFileMask = IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    const int before = fileWd_;
    fileWd_ = ::inotify_add_watch(fd_, path_.c_str(), kFileMask);
    if (fileWd_ < 0) {
      if (dirWd_ < 0) {
        dirWd_ =
            ::inotify_add_watch(fd_, folder_.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
      }
      // The file may have come before the folder was watched.
      fileWd_ = ::inotify_add_watch(fd_, path_.c_str(), kFileMask);
    }
    if (fileWd_ >= 0 && dirWd_ >= 0) {
      ::inotify_rm_watch(fd_, dirWd_);
      dirWd_ = -1;
    }
    // The file the name stood for may live on under another name.
    if (before >= 0 && before != fileWd_) ::inotify_rm_watch(fd_, before);
    return (fileWd_ >= 0 || dirWd_ >= 0) && interrupter_.ok();
  }

  bool wait(int64_t deadline) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupter_.fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, pollTimeout(deadline, clock_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (fds[1].revents) {
        interrupter_.clear();
        // A change noticed together with the interrupt still counts.
        return (fds[0].revents & POLLIN) && readEvents();
      }
      if (readEvents()) return true;
    }
  }
  void interrupt() override { interrupter_.raise(); }

 private:
  // Reads what is queued; true when it concerns the file (or events were lost).
  bool readEvents() {
    alignas(inotify_event) char buf[4096];
    bool hit = false;
    bool moved = false;  // the name may stand for another file now, or none
    // One read: what does not fit is still there for the next poll.
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          hit = moved = true;
        } else if (e->wd == dirWd_ && dirWd_ >= 0) {
          if (e->len > 0 && name_ == e->name) hit = moved = true;
        } else if (e->wd == fileWd_ && fileWd_ >= 0 && !(e->mask & IN_IGNORED)) {
          hit = true;
          // Anything but a close after writing: the name may stand for another file now.
          if (!(e->mask & IN_CLOSE_WRITE)) moved = true;
        }
      }
    }
    if (moved) arm();
    return hit;
  }

  int fd_;
  std::string folder_, path_, name_;
  const Clock& clock_;
  int dirWd_ = -1;
  int fileWd_ = -1;
  Interrupter interrupter_;
};

struct FileMark {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileMark& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileMark markOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

class PolledWatch final : public StateWatch {
 public:
  PolledWatch(std::string path, int64_t period, const Clock& clock)
      : path_(std::move(path)),
        period_(period),
        clock_(clock),
        last_(markOf(path_)),
        next_(clock.monotonicNanos() + period) {}

  bool wait(int64_t deadline) override {
    for (;;) {
      const int64_t until = std::min(deadline, next_);
      pollfd fd = {interrupter_.fd(), POLLIN, 0};
      int n = ::poll(&fd, 1, pollTimeout(until, clock_));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        interrupter_.clear();
        return false;
      }
      const int64_t now = clock_.monotonicNanos();
      if (now >= next_) {
        // Keeps the phase; a late look does not make the next one come sooner.
        next_ += std::max<int64_t>(1, (now - next_) / period_ + 1) * period_;
        FileMark mark = markOf(path_);
        if (!(mark == last_)) {
          last_ = mark;
          return true;
        }
      }
      if (now >= deadline) return false;
    }
  }
  void interrupt() override { interrupter_.raise(); }

 private:
  std::string path_;
  int64_t period_;
  const Clock& clock_;
  FileMark last_;
  int64_t next_;
  Interrupter interrupter_;
};

}  // namespace

std::unique_ptr<StateWatch> inotifyStateWatch(const std::string& folder, const std::string& fileName,
                                              const Clock& clock) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return nullptr;
  auto watch = std::make_unique<InotifyWatch>(fd, folder, fileName, clock);
  if (!watch->arm()) return nullptr;
  return watch;
}

std::unique_ptr<StateWatch> polledStateWatch(const std::string& path, int64_t periodNanos,
                                             const Clock& clock) {
  return std::make_unique<PolledWatch>(path, periodNanos, clock);
}

}  // namespace pb
