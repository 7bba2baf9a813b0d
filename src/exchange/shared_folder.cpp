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
  // Make the parent first, so that the error names the element that is in the way.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    Status made = makeFolders(parent);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Lost a race with another creator, or a "." / ".." element: fine if it is a folder now.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok{};
    return fileError("mkdir", path, err);
  }
  return Ok{};
}

}  // namespace pb
