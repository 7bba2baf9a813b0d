#include "posix/shared_walk.h"

#include <fcntl.h>
#include <limits.h>

#include <cerrno>

#include "posix/open_flags.h"

namespace pb {
namespace shared_walk {

SharedOpen failed(int err) {
  return {File(), err, false};
}

SharedOpen opened(int fd) {
  return {File(fd), 0, false};
}

// Opens `name` in `dirfd` without following a link there, unless it is ours.
SharedOpen openElement(int dirfd, const char* name, int flags) {
  const int fd = ::openat(dirfd, name, flags | O_NOFOLLOW);
  if (fd >= 0) return opened(fd);
  return followOwnLink(dirfd, name, flags, errno);
}

// Opens `rel` below the open folder `base` element by element.
SharedOpen walk(File base, std::string_view rel, int flags) {
  File cur = std::move(base);
  char name[NAME_MAX + 1];
  for (;;) {
    const size_t slash = rel.find('/');
    const std::string_view element = rel.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (element.size() > NAME_MAX) return failed(ENAMETOOLONG);
    element.copy(name, element.size());
    name[element.size()] = '\0';
    SharedOpen next = openElement(cur.native(), name, last ? flags : kFolderOnTheWayFlags);
    cur.close();
    if (!next.file.valid() || last) return next;
    cur = std::move(next.file);
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace shared_walk

SharedOpen openInSharedFolderAt(NativeFile folder, const std::string& name) {
  return shared_walk::openElement(folder, name.c_str(), kReadOpenFlags);
}

}  // namespace pb
