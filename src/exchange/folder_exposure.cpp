#include "exchange/folder_exposure.h"

#include <pagebridge/base/file_info.h>

#include <cstdio>

namespace pb {

std::string openFolderMessage(const std::string& path, int64_t owner, unsigned mode) {
  char tail[64];
  std::snprintf(tail, sizeof tail, " is open to other users (owner %lu, mode 0%03o)",
                static_cast<unsigned long>(owner), static_cast<unsigned>(mode & 07777));
  return "shared folder " + path + tail;
}

std::string folderExposure(const std::string& path, int64_t owner, unsigned mode, int64_t self) {
  if ((mode & (kGroupWritable | kOthersWritable)) == 0 && owner == self) return "";
  return openFolderMessage(path, owner, mode);
}

std::string sharedFolderExposure(const std::string& path) {
  Result<FileInfo> info = fileInfo(path);
  if (!info) return "";
  return folderExposure(path, info.value().owner, info.value().permissions, thisUser());
}

}  // namespace pb
