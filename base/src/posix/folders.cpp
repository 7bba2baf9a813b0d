/*
 * Creates folders along a path, lists their entries, and makes uniquely named private ones.
 * makeFolders works from the outermost missing folder inwards by calling itself on the parent.
 * listFolder opens the folder and passes the descriptor to listFolderAt, which reads through a
 * duplicate, so the caller's descriptor stays open.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pagebridge/base/folders.h>
#include <pagebridge/base/path.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pb {

// True means this call made the last folder, false that it was there already. Parents made on the
// way remain when a later step fails.
Result<bool> makeFolders(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    return fileError("mkdir", path, ENOTDIR);
  }
  // The parent first, so that an error names the element that is in the way.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // For "/a/b/", end is 4 and start 3, so the parent is "/a". A start of 0 (a bare relative name)
  // or 1 (directly under the root) has no parent to make.
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    Result<bool> parent = makeFolders(path.substr(0, start - 1), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Another creator won the race, or the path ends in "." or "..": a folder is all we need.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return fileError("mkdir", path, err);
  }
  return true;
}

Result<std::vector<FolderEntry>> listFolderAt(NativeFile folder, const std::string& path) {
  const int fd = ::dup(folder);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    if (fd >= 0) closeNativeFile(fd);
    return fileError("fdopendir", path, err);
  }
  // The duplicate shares the offset of `folder`, which may have been read before.
  ::rewinddir(dir);
  std::vector<FolderEntry> entries;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return fileError("readdirent", path, err);
      return entries;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool folder = d->d_type == DT_DIR;
    // Some file systems leave the type unknown. The look does not follow links, so a link to a
    // folder is not listed as a folder.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), folder});
  }
}

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
  const File folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fileError("open", path, errno);
  return listFolderAt(folder.native(), path);
}

std::string privateFoldersParent() {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  return base;
}

Result<std::string> makePrivateFolder(std::string_view parent, std::string_view prefix) {
  std::string path = childPath(parent, prefix);
  path += "XXXXXX";
  // mkdtemp overwrites the six X's in `path` itself and creates the folder with mode 0700.
  if (::mkdtemp(path.data()) == nullptr) return fileError("mkdtemp", path, errno);
  return path;
}

}  // namespace pb
