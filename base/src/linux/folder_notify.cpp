#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "../folder_watch_parts.h"

namespace pb::watch_parts {
namespace {

// Watches the file itself: its own closes after writing, its attributes, and
// its link count or name changing (replaced by a rename over it, removed,
// renamed away), after which the watch moves to whatever the name stands for
// now. Only while the name stands for nothing is the folder watched, to see it
// appear; so the other files written in the folder every second wake nothing.
class NameNotifier final : public Notifier {
 public:
  NameNotifier(int fd, const std::string& folder, const std::string& name)
      : fd_(fd), folder_(folder), path_(folder + "/" + name), name_(name) {}
  ~NameNotifier() override { ::close(fd_); }
  int fd() const override { return fd_; }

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
    return fileWd_ >= 0 || dirWd_ >= 0;
  }

  bool drain(bool*) override {
    alignas(inotify_event) char buf[4096];
    bool hit = false;
    bool moved = false;  // the name may stand for another file now, or none
    // One read: what does not fit is still there for the next wait.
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

 private:
  int fd_;
  std::string folder_, path_, name_;
  int dirWd_ = -1;
  int fileWd_ = -1;
};

class ArrivalNotifier final : public Notifier {
 public:
  ArrivalNotifier(int fd, const std::function<bool(std::string_view)>& matters)
      : fd_(fd), matters_(matters) {}
  ~ArrivalNotifier() override { ::close(fd_); }
  int fd() const override { return fd_; }

  bool drain(bool* ended) override {
    alignas(inotify_event) char buf[8192];
    bool hit = false;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return hit;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          hit = true;  // events were lost: only a look can tell
        } else if (e->mask & (IN_IGNORED | IN_MOVE_SELF)) {
          // The folder went away or was moved: nothing more for its path will come from this watch.
          *ended = true;
          return true;
        } else if (e->len > 0 && matters_(e->name)) {
          hit = true;
        }
      }
    }
  }

 private:
  int fd_;
  std::function<bool(std::string_view)> matters_;
};

}  // namespace

std::unique_ptr<Notifier> notifyName(const std::string& folder, const std::string& name) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return nullptr;
  auto notifier = std::make_unique<NameNotifier>(fd, folder, name);
  if (!notifier->arm()) return nullptr;
  return notifier;
}

std::unique_ptr<Notifier> notifyArrivals(const std::string& folder,
                                         const std::function<bool(std::string_view)>& matters) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return nullptr;
  auto notifier = std::make_unique<ArrivalNotifier>(fd, matters);
  // The helper renames each file into place; a close after writing covers a writer that does not.
  if (::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    return nullptr;
  }
  return notifier;
}

}  // namespace pb::watch_parts
