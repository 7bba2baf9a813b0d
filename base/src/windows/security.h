// The user this process runs as, for owner checks and owner-only folders,
// and what an owner and an access list let others do.
#pragma once

#include <pagebridge/base/folder_privacy.h>
#include <windows.h>

#include <string>

namespace pb::windows {

// The SID of the user the process runs as (its token's user), as raw bytes;
// empty when the token cannot be read.
std::string currentUserSid();

// The SID the process's new files and folders are owned by (its token's
// owner: the user, or the administrators for an elevated administrator), as
// raw bytes; empty when the token cannot be read.
std::string newObjectOwnerSid();

// `sid` in its text form ("S-1-5-21-..."); "unknown" when it has none.
std::string sidText(PSID sid);

// What folderPrivacy tells of a folder owned by `owner` whose access list is
// `list` (nullptr: it has none).
FolderPrivacy privacyOf(PSID owner, PACL list);

}  // namespace pb::windows
