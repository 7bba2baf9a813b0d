/*
 * Turns the base's folder queries into success or an error that names the folder, keeping a code
 * the caller can pass on.
 */
#include "file_io.h"

#include <pagebridge/base/error_kind.h>
#include <pagebridge/base/file_info.h>
#include <pagebridge/base/folder_privacy.h>

#include <cerrno>

namespace pb::kit {

Status refuseOpenFolder(const std::string& path) {
  Result<FolderPrivacy> privacy = folderPrivacy(path);
  if (!privacy) return privacy.error();
  if (privacy.value().privateToThisUser) return Ok{};
  return Error{"shared folder " + path + " is open to other users (" + privacy.value().how + ")", EPERM};
}

Status checkPageFolder(const std::string& path) {
  Result<FileInfo> info = fileInfo(path);
  if (!info) {
    const int err = info.error().code;
    // Only a missing path is reworded here; other failures of the query keep the base's own error.
    if (isMissing(err)) return Error{"page folder " + path + " does not exist", err};
    return info.error();
  }
  if (!info.value().folder) return Error{"page folder " + path + " is not a folder", ENOTDIR};
  return Ok{};
}

}  // namespace pb::kit
