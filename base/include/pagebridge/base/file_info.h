// File metadata: what a path names (a folder, a regular file), its permission
// bits, owner, size and times, for the checks made on the shared folder and the
// page folder before they are used and for the answers that serve files.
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
  // Times since the Unix epoch; the nanosecond counts stay at the ends of their
  // range for times they cannot hold (past the year 2262, before 1677).
  int64_t modifiedSeconds = 0;  // rounded down
  int64_t modifiedNanos = 0;
  int64_t changedNanos = 0;  // the last change of the metadata
  // Which file: two infos with the same pair describe one file.
  uint64_t device = 0;
  uint64_t fileId = 0;
};

// Permission bits by which others than the owner may write.
inline constexpr unsigned kGroupWritable = 020;
inline constexpr unsigned kOthersWritable = 002;
inline constexpr unsigned kOwnerReadable = 0400;

// The user this process acts as when files are checked (its effective user).
int64_t thisUser();

// The metadata of what `path` names, links followed; "stat PATH: reason" (the
// Error's code holds the system's number) when there is none.
Result<FileInfo> fileInfo(const std::string& path);

// Whether something stands at `path` (links followed).
bool pathExists(const std::string& path);

// Whether this process may open `path` for reading, as its effective user.
bool mayRead(const std::string& path);

}  // namespace pb
