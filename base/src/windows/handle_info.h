// FileInfo from an open handle (internal to the Windows bodies): what
// fileInfo, fileInfoOf and the regular-file check of a whole read all tell.
#pragma once

#include <pagebridge/base/file_info.h>
#include <windows.h>

namespace pb::windows {

// The metadata of the open `h`, or the system's error number (a folder's
// handle needs FILE_FLAG_BACKUP_SEMANTICS; FILE_READ_ATTRIBUTES is enough).
// The owner is read when the handle allows it (READ_CONTROL), else left 0.
struct HandleInfo {
  FileInfo info;
  DWORD err = 0;
};
HandleInfo infoOfHandle(HANDLE h);

}  // namespace pb::windows
