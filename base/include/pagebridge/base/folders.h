// Folders: creating a path with its missing parents, for the shared folder and
// its renders folder, which the helper and the plugin kit both make.
#pragma once

#include <pagebridge/base/file.h>
#include <pagebridge/base/result.h>

#include <string>
#include <string_view>
#include <vector>

namespace pb {

// Creates the folder `path` and its missing parents with mode `mode` (less the
// umask); an existing folder is kept as it is. True when `path` itself was
// created by this call. An element in the way that is no folder gives "mkdir
// ELEMENT: not a directory", naming that element. On Windows `mode` is not
// used (folders inherit their parent's access list), either separator
// divides the path, and the element in the way gives the system's reason for
// ERROR_ALREADY_EXISTS.
Result<bool> makeFolders(const std::string& path, unsigned mode);

// An entry of a folder; `folder` by the entry's own type: a link to a folder is not one.
struct FolderEntry {
  std::string name;
  bool folder = false;
};

// The entries of the open folder `folder` (not taken over, read from its start;
// on Windows a C runtime descriptor over the folder's handle)
// except "." and "..", in the system's order. Errors name `path`: "fdopendir
// PATH: reason", "readdirent PATH: reason".
Result<std::vector<FolderEntry>> listFolderAt(NativeFile folder, const std::string& path);

// The entries of the folder `path` as listFolderAt gives them; "open PATH:
// reason" when it cannot be opened as a folder.
Result<std::vector<FolderEntry>> listFolder(const std::string& path);

// A new folder in `parent` that only this user may enter (mode 0700), named
// `prefix` followed by six random characters; its path, or "mkdtemp
// PARENT/PREFIXXXXXXX: reason". On Windows its access list is protected
// (nothing inherited from the parent) and lets in this user alone, and is
// passed on to everything made inside.
Result<std::string> makePrivateFolder(std::string_view parent, std::string_view prefix);

// Where a user's private folders go when the caller names no place: the
// per-user runtime folder $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp; on
// Windows %LOCALAPPDATA%, else the user's temporary folder.
std::string privateFoldersParent();

}  // namespace pb
