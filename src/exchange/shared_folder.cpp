#include "exchange/shared_folder.h"

#include <sys/stat.h>

#include <cerrno>

namespace pb {

Status makeFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok{};
    return fileError("mkdir", path, ENOTDIR);
  }
  // The parent first, so that an error names the element that is in the way.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    Status parent = makeFolders(path.substr(0, start - 1));
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Another creator won the race, or the path ends in "." or "..": a folder is all we need.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok{};
    return fileError("mkdir", path, err);
  }
  return Ok{};
}

}  // namespace pb
