/*
 * Judges a folder private when fileInfo shows it owned by the effective user and writable by
 * neither group nor others, and words the owner and octal mode beside the verdict.
 */
#include <pagebridge/base/file_info.h>
#include <pagebridge/base/folder_privacy.h>

#include <cstdio>

namespace pb {

Result<FolderPrivacy> folderPrivacy(const std::string& path) {
  Result<FileInfo> info = fileInfo(path);
  if (!info) return info.error();
  const FileInfo& f = info.value();
  char mode[16];
  std::snprintf(mode, sizeof mode, "0%o", f.permissions);
  const bool othersWrite = (f.permissions & (kGroupWritable | kOthersWritable)) != 0;
  return FolderPrivacy{!othersWrite && f.ownedByThisUser,
                       "owner " + std::to_string(f.owner) + ", mode " + mode};
}

}  // namespace pb
