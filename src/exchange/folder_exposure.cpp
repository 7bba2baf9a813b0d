#include "exchange/folder_exposure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace pb {

std::string openFolderMessage(const std::string& path, uid_t owner, mode_t mode) {
  char tail[64];
  std::snprintf(tail, sizeof tail, " is open to other users (owner %lu, mode 0%03o)",
                static_cast<unsigned long>(owner), static_cast<unsigned>(mode & 07777));
  return "shared folder " + path + tail;
}

std::string folderExposure(const std::string& path, uid_t owner, mode_t mode, uid_t self) {
  if ((mode & (S_IWGRP | S_IWOTH)) == 0 && owner == self) return "";
  return openFolderMessage(path, owner, mode);
}

std::string sharedFolderExposure(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return folderExposure(path, st.st_uid, st.st_mode, ::geteuid());
}

}  // namespace pb
