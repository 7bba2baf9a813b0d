#include "file_io.h"

#include <pagebridge/base/error_kind.h>
#include <pagebridge/base/file_info.h>

#include <cerrno>
#include <cstdio>

namespace pb::kit {

Status refuseOpenFolder(const std::string& path) {
  Result<FileInfo> info = fileInfo(path);
  if (!info) return info.error();
  const FileInfo& f = info.value();
  // Group or others may write into it (the write bits 020 and 002).
  if ((f.permissions & 022) == 0 && f.ownedByThisUser) return Ok{};
  char mode[16];
  std::snprintf(mode, sizeof mode, "0%o", f.permissions);
  return Error{"shared folder " + path + " is open to other users (owner " + std::to_string(f.owner) +
                   ", mode " + mode + ")",
               EPERM};
}

Status checkPageFolder(const std::string& path) {
  Result<FileInfo> info = fileInfo(path);
  if (!info) {
    const int err = info.error().code;
    if (isMissing(err)) return Error{"page folder " + path + " does not exist", err};
    return info.error();
  }
  if (!info.value().folder) return Error{"page folder " + path + " is not a folder", ENOTDIR};
  return Ok{};
}

}  // namespace pb::kit
