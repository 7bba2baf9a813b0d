#include "file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pb::kit {

Status refuseOpenFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, errno);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_uid == ::geteuid()) return Ok{};
  char mode[16];
  std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(st.st_mode & 07777));
  return Error{"shared folder " + path + " is open to other users (owner " + std::to_string(st.st_uid) +
                   ", mode " + mode + ")",
               EPERM};
}

Status checkPageFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Error{"page folder " + path + " does not exist", errno};
    return fileError("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error{"page folder " + path + " is not a folder", ENOTDIR};
  return Ok{};
}

}  // namespace pb::kit
