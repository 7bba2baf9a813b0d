#include "exchange/shared_open.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pb {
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

SharedOpen failed(int err) {
  return {-1, err, false};
}

// After an open of `name` in `dirfd` with O_NOFOLLOW failed with `err`: when a
// link stands there and is ours, opens where it points. The link is examined
// through a descriptor of the link itself, so it cannot be swapped between the
// look at its owner and the read of its target.
SharedOpen followOwnLink(int dirfd, const char* name, int flags, int err) {
  // A link gives ELOOP, or ENOTDIR where a folder is asked for.
  if (err != ELOOP && err != ENOTDIR) return failed(err);
  const int link = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return failed(err);
  struct stat st {};
  if (::fstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) {
    ::close(link);
    return failed(err);
  }
  static const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    ::close(link);
    return {-1, ENOENT, true};
  }
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(link, "", target, PATH_MAX);
  const int readErr = errno;
  ::close(link);
  if (n <= 0) return failed(n < 0 ? readErr : ENOENT);
  target[n] = '\0';
  // Our own link: where it points is resolved as the system resolves it.
  const int followed = ::openat(dirfd, target, flags);
  if (followed < 0) return failed(errno);
  return {followed, 0, false};
}

// Opens `name` in `dirfd` without following a link there, unless it is ours.
SharedOpen openElement(int dirfd, const char* name, int flags) {
  const int fd = ::openat(dirfd, name, flags | O_NOFOLLOW);
  if (fd >= 0) return {fd, 0, false};
  return followOwnLink(dirfd, name, flags, errno);
}

// Opens `rel` below the open folder `base` element by element; `base` is closed.
SharedOpen walk(int base, std::string_view rel, int flags) {
  int cur = base;
  char name[NAME_MAX + 1];
  for (;;) {
    const size_t slash = rel.find('/');
    const std::string_view element = rel.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (element.size() > NAME_MAX) {
      ::close(cur);
      return failed(ENAMETOOLONG);
    }
    element.copy(name, element.size());
    name[element.size()] = '\0';
    SharedOpen next = openElement(cur, name, last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(cur);
    if (next.fd < 0 || last) return next;
    cur = next.fd;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace

SharedOpen openInSharedFolder(const std::string& path, size_t below, int flags) {
  flags |= O_CLOEXEC;
  const std::string_view rel = std::string_view(path).substr(below);
  if (rel.empty()) {
    const int fd = ::open(path.c_str(), flags);
    return fd >= 0 ? SharedOpen{fd, 0, false} : failed(errno);
  }
  // The usual case costs one open: a single name directly below the folder needs
  // only its last element kept from being followed, a deeper one no link at all.
  const bool single = rel.find('/') == std::string_view::npos;
  const int fd =
      single ? ::open(path.c_str(), flags | O_NOFOLLOW) : openNoLinks(AT_FDCWD, path.c_str(), flags);
  if (fd >= 0) return {fd, 0, false};
  if (errno != ELOOP && errno != ENOSYS) return failed(errno);

  // A link somewhere, maybe in the folder's own path: start again from the folder.
  const std::string folder = below == 0 ? "." : below == 1 ? "/" : path.substr(0, below - 1);
  const int base = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base < 0) return failed(errno);
  if (single) {
    // The open above has found a link at the name itself.
    const std::string name(rel);
    SharedOpen opened = followOwnLink(base, name.c_str(), flags, ELOOP);
    ::close(base);
    return opened;
  }
  // The link may have been in the folder's own path alone.
  const std::string relText(rel);
  const int direct = openNoLinks(base, relText.c_str(), flags);
  if (direct >= 0 || (errno != ELOOP && errno != ENOSYS)) {
    const int err = errno;
    ::close(base);
    return direct >= 0 ? SharedOpen{direct, 0, false} : failed(err);
  }
  return walk(base, rel, flags);
}

Result<OpenRegularFile> openSharedRegularFile(const std::string& path, bool* foreignLink) {
  // npos + 1: a bare name, below the working directory.
  const SharedOpen opened = openInSharedFolder(path, path.rfind('/') + 1, kReadOpenFlags);
  if (foreignLink != nullptr) *foreignLink = opened.foreignLink;
  if (opened.foreignLink) return Error{"open " + path + ": " + std::string(kForeignLinkReason), ENOENT};
  if (opened.fd < 0) return fileError("open", path, opened.err);
  return takeRegularFile(opened.fd, path);
}

SharedOpen openInSharedFolderAt(int dirfd, const char* name, int flags) {
  return openElement(dirfd, name, flags | O_CLOEXEC);
}

}  // namespace pb
