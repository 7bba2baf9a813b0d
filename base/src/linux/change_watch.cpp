/*
 * Reports changes to folders and files through one non-blocking inotify descriptor, and reads
 * whole files whose bytes may be kept in memory. The reading half gives bytes only for a regular
 * file on a file system whose changes inotify reports, and only when the file looked the same
 * before and after the read. The two halves share no state.
 */
#include <fcntl.h>
#include <linux/magic.h>
#include <pagebridge/base/change_watch.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace pb {
namespace {

// The last two are flags, not events: adding the watch fails when the path is no folder, and a
// symbolic link at its end is not followed.
constexpr uint32_t kFolderEvents = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t kFileEvents =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// File systems whose every change passes through this kernel, so that inotify
// reports it; a network or FUSE file system can change behind its back.
bool localFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case TMPFS_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
      return true;
    default:
      return false;
  }
}

// The change time is compared too, because a program can set the modification time back after a
// write but not the change time.
bool sameVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

class Inotify final : public ChangeWatch {
 public:
  explicit Inotify(int fd) : fd_(fd) {}
  ~Inotify() override { ::close(fd_); }
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;

  // Gives the number that later events carry, or -1 on failure. inotify has one watch per inode,
  // so adding the same one again returns the same number and replaces its event mask.
  int watchFolder(const std::string& path) override {
    return ::inotify_add_watch(fd_, path.c_str(), kFolderEvents);
  }
  int watchFile(const std::string& path) override {
    return ::inotify_add_watch(fd_, path.c_str(), kFileEvents);
  }

  // Appends events until the queue is empty. False means that `out` cannot be relied on as
  // complete, because events were lost or the read failed; it may still have gained entries. After
  // an overflow the current batch is finished but no further read is made.
  bool takeChanges(std::vector<WatchedChange>& out) override {
    alignas(inotify_event) std::array<char, 16 * 1024> buf;
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN is the normal way out: the descriptor does not block, so it only says that the
      // queue is empty.
      if (n < 0) return errno == EAGAIN;
      if (n == 0) return false;
      bool whole = true;
      for (ssize_t at = 0; at < n;) {
        inotify_event ev;
        std::memcpy(&ev, buf.data() + at, sizeof ev);
        if (ev.mask & IN_Q_OVERFLOW) whole = false;
        const char* name = buf.data() + at + sizeof ev;
        // The kernel pads the name with null bytes up to ev.len, hence strnlen; an event on the
        // watched object itself has no name and gives an empty string.
        out.push_back({ev.wd, ev.len ? std::string(name, ::strnlen(name, ev.len)) : std::string(),
                       (ev.mask & IN_IGNORED) != 0});
        at += static_cast<ssize_t>(sizeof ev + ev.len);
      }
      if (!whole) return false;
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ChangeWatch> ChangeWatch::open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<Inotify>(fd);
}

std::optional<HoldableFile> readHoldableFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK keeps a FIFO at this path from stalling the open, and O_NOFOLLOW makes a symbolic
  // link as the last element fail it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<HoldableFile> held;
  struct stat before {
  }, after{};
  // The size is checked against maxBytes before the buffer is allocated, so a larger file costs no
  // memory.
  if (::fstat(fd, &before) == 0 && S_ISREG(before.st_mode) && before.st_size >= 0 &&
      static_cast<uint64_t>(before.st_size) <= maxBytes && localFileSystem(fd)) {
    HoldableFile file;
    file.bytes.resize(static_cast<size_t>(before.st_size));
    size_t got = 0;
    bool failed = false;
    while (got < file.bytes.size()) {
      const ssize_t n =
          ::pread(fd, file.bytes.data() + got, file.bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 here means the file shrank below the size first seen, so it is given up like a
      // failed read.
      if (n <= 0) {
        failed = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    // Grown meanwhile: a byte past the size read means the file is not what was read.
    char extra = 0;
    if (!failed && ::pread(fd, &extra, 1, static_cast<off_t>(got)) == 0 && ::fstat(fd, &after) == 0 &&
        sameVersion(before, after)) {
      file.modifiedSeconds = before.st_mtim.tv_sec;
      file.modifiedNanos = before.st_mtim.tv_nsec;
      held = std::move(file);
    }
  }
  ::close(fd);
  return held;
}

}  // namespace pb
