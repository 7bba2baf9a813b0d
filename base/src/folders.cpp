#include <pagebridge/base/folders.h>
#include <pagebridge/base/path.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

namespace pb {

Result<bool> makeFolders(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    return fileError("mkdir", path, ENOTDIR);
  }
  // The parent first, so that an error names the element that is in the way.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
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

Result<std::string> makePrivateFolder(std::string_view parent, std::string_view prefix) {
  std::string path = childPath(parent, prefix);
  path += "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return fileError("mkdtemp", path, errno);
  return path;
}

}  // namespace pb
