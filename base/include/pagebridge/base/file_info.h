// File metadata: what a path names (a folder, a regular file), its permission
// bits, owner, size and modification time, for the checks made on the shared
// folder and the page folder before they are used.
#pragma once

#include <pagebridge/base/result.h>

#include <cstdint>
#include <string>

namespace pb {

// On Windows, which keeps no permission bits: 0666, or 0444 for a read-only
// file, with 0111 added for a folder; the owner is the last part (the
// relative id) of the owner's SID.
struct FileInfo {
  bool folder = false;
  bool regular = false;
  unsigned permissions = 0;  // the permission bits (07777)
  int64_t owner = 0;         // the owning user's id
  bool ownedByThisUser = false;
  int64_t size = 0;
  int64_t modifiedNanos = 0;  // since the Unix epoch
};

// The metadata of what `path` names, links followed; "stat PATH: reason" (the
// Error's code holds the system's number) when there is none.
Result<FileInfo> fileInfo(const std::string& path);

}  // namespace pb
