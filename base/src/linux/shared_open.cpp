// Linux: openat2 refuses every link on a path in one call, and O_PATH opens a
// link itself, so that its owner and its target are read from one and the same link.
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pagebridge/base/shared_open.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "posix/open_flags.h"
#include "posix/shared_walk.h"

namespace pb {
using shared_walk::failed;
using shared_walk::followOwnLink;
using shared_walk::opened;
using shared_walk::walk;
namespace {

// Cleared when the kernel (or a sandbox's filter) has no openat2; the walk
// element by element then does all the work.
std::atomic<bool> haveOpenat2{true};

// openat2 refusing every link on the way; -1 with errno ELOOP when one is there.
int openNoLinks(int dirfd, const char* path, int flags) {
  if (!haveOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == E2BIG)) haveOpenat2.store(false, std::memory_order_relaxed);
  return fd;
}

}  // namespace

namespace shared_walk {

// After an open of `name` in `dirfd` with O_NOFOLLOW failed with `err`: when a
// link stands there and is ours, opens where it points. The link is examined
// through a descriptor of the link itself, so it cannot be swapped between the
// look at its owner and the read of its target.
SharedOpen followOwnLink(int dirfd, const char* name, int flags, int err) {
  // A link gives ELOOP, or ENOTDIR where a folder is asked for.
  if (err != ELOOP && err != ENOTDIR) return failed(err);
  const File link(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.valid()) return failed(err);
  struct stat st {};
  if (::fstat(link.native(), &st) != 0 || !S_ISLNK(st.st_mode)) return failed(err);
  if (static_cast<int64_t>(st.st_uid) != thisUser()) return {File(), ENOENT, true};
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(link.native(), "", target, PATH_MAX);
  if (n <= 0) return failed(n < 0 ? errno : ENOENT);
  target[n] = '\0';
  // Our own link: where it points is resolved as the system resolves it.
  const int followed = ::openat(dirfd, target, flags);
  if (followed < 0) return failed(errno);
  return opened(followed);
}

const int kFolderOnTheWayFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

}  // namespace shared_walk

SharedOpen openInSharedFolder(const std::string& path, size_t below) {
  const int flags = kReadOpenFlags;
  const std::string_view rel = std::string_view(path).substr(below);
  if (rel.empty()) {
    const int fd = ::open(path.c_str(), flags);
    return fd >= 0 ? opened(fd) : failed(errno);
  }
  // The usual case costs one open: a single name directly below the folder needs
  // only its last element kept from being followed, a deeper one no link at all.
  const bool single = rel.find('/') == std::string_view::npos;
  const int fd =
      single ? ::open(path.c_str(), flags | O_NOFOLLOW) : openNoLinks(AT_FDCWD, path.c_str(), flags);
  if (fd >= 0) return opened(fd);
  if (errno != ELOOP && errno != ENOSYS) return failed(errno);

  // A link somewhere, maybe in the folder's own path: start again from the folder.
  const std::string folder = below == 0 ? "." : below == 1 ? "/" : path.substr(0, below - 1);
  File base(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base.valid()) return failed(errno);
  if (single) {
    // The open above has found a link at the name itself.
    const std::string name(rel);
    return followOwnLink(base.native(), name.c_str(), flags, ELOOP);
  }
  // The link may have been in the folder's own path alone.
  const std::string relText(rel);
  const int direct = openNoLinks(base.native(), relText.c_str(), flags);
  if (direct >= 0) return opened(direct);
  if (errno != ELOOP && errno != ENOSYS) return failed(errno);
  return walk(std::move(base), rel, flags);
}

}  // namespace pb
