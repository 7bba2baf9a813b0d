// POSIX.1-2008 alone: no call refuses the links on a whole path, so a name
// deeper than the folder's own entries is opened element by element, and the
// folders on the way are opened for reading (POSIX has no O_PATH): a folder we
// may search but not read cannot be walked through here, where Linux can.
// A link is examined by name: its owner is read before and after its target,
// and the target is used only when both looks saw the same link; a link
// swapped away and back again between the two looks is not noticed, where
// Linux reads owner and target through one descriptor of the link itself.
#include <fcntl.h>
#include <limits.h>
#include <pagebridge/base/shared_open.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix/open_flags.h"
#include "posix/shared_walk.h"

namespace pb {
using shared_walk::failed;
using shared_walk::opened;
using shared_walk::walk;
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool sameLink(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid;
}

}  // namespace

namespace shared_walk {

// After an open of `name` in `dirfd` with O_NOFOLLOW failed with `err`: when a
// link stands there and is ours, opens where it points.
SharedOpen followOwnLink(int dirfd, const char* name, int flags, int err) {
  // A link gives ELOOP, or ENOTDIR where a folder is asked for.
  if (err != ELOOP && err != ENOTDIR) return failed(err);
  struct stat before {};
  if (::fstatat(dirfd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(before.st_mode))
    return failed(err);
  if (static_cast<int64_t>(before.st_uid) != thisUser()) return {File(), ENOENT, true};
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(dirfd, name, target, PATH_MAX);
  if (n <= 0) return failed(n < 0 ? errno : ENOENT);
  target[n] = '\0';
  struct stat after {};
  if (::fstatat(dirfd, name, &after, AT_SYMLINK_NOFOLLOW) != 0 || !sameLink(before, after)) {
    // Replaced meanwhile: whatever stands there now is judged again.
    if (S_ISLNK(after.st_mode) && static_cast<int64_t>(after.st_uid) != thisUser())
      return {File(), ENOENT, true};
    return failed(ENOENT);
  }
  // Our own link: where it points is resolved as the system resolves it.
  const int followed = ::openat(dirfd, target, flags);
  if (followed < 0) return failed(errno);
  return opened(followed);
}

const int kFolderOnTheWayFlags = kFolderFlags;

}  // namespace shared_walk

SharedOpen openInSharedFolder(const std::string& path, size_t below) {
  const int flags = kReadOpenFlags;
  const std::string_view rel = std::string_view(path).substr(below);
  if (rel.empty()) {
    const int fd = ::open(path.c_str(), flags);
    return fd >= 0 ? opened(fd) : failed(errno);
  }
  if (rel.find('/') == std::string_view::npos) {
    // A single name directly below the folder needs only itself kept from being followed.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW);
    if (fd >= 0) return opened(fd);
    if (errno != ELOOP) return failed(errno);
  }
  // The folder's own path is followed as given; below it, element by element.
  const std::string folder = below == 0 ? "." : below == 1 ? "/" : path.substr(0, below - 1);
  File base(::open(folder.c_str(), kFolderFlags));
  if (!base.valid()) return failed(errno);
  return walk(std::move(base), rel, flags);
}

}  // namespace pb
