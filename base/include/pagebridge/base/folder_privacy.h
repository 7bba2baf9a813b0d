// Whether others may change what a folder holds: the check made on a shared
// folder that exists already before a plugin uses it, since a folder that
// others may write into lets them plant actions or replace the state.
#pragma once

#include <pagebridge/base/result.h>

#include <string>

namespace pb {

struct FolderPrivacy {
  bool privateToThisUser = false;
  // Who owns it and what lets others in, for the message that refuses it:
  // "owner 1000, mode 0777". On Windows "owner SID", then ", no access list"
  // or ", writable by SID" for the first other that may write into it.
  std::string how;
};

// Private when this user owns `path` and neither group nor others may write
// into it (the write bits 020 and 002). On Windows, when its owner is this
// user (or the owner this user's new files get, such as the administrators)
// and its access list lets no one but the owner, this user, the system and
// the administrators (who may take any file) add, remove or rename entries
// or change the list or the owner, on the folder or on what is made in it. "stat PATH: reason" when it cannot
// be read.
Result<FolderPrivacy> folderPrivacy(const std::string& path);

}  // namespace pb
