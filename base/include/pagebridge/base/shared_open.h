// Opening files below a folder that other users may write, such as the shared
// folder of the helper and the plugin. A link another user plants there (at
// state.json, in renders/) would make us read, and hand to anyone who reaches
// the port, a file only our user may read. So a symbolic link on the way below
// the folder is followed only when our own user owns it; the folder's own path
// is followed as given. Files are opened for reading as openForReading opens them.
#pragma once

#include <pagebridge/base/file.h>
#include <pagebridge/base/read_file.h>
#include <pagebridge/base/result.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace pb {

// The reason a refused link gives in the log.
inline constexpr std::string_view kForeignLinkReason = "a link owned by another user";

struct SharedOpen {
  File file;                 // the open file, or none
  int err = 0;               // the system's error number of a failure; ENOENT for a refused link
  bool foreignLink = false;  // refused: a link owned by another user stood on the way
};

// Opens `path` for reading, where path.substr(below) is the part below the
// folder (plain names joined by single slashes, as a cleaned path has them)
// and path.substr(0, below) the folder and its slash. Each element of that part
// that is a link owned by another user refuses the open; a link of our own is
// followed where it points. On Linux this costs the one open an ordinary open
// costs when no link is on the way; elsewhere a name deeper than the folder's
// own entries costs an open per element.
SharedOpen openInSharedFolder(const std::string& path, size_t below);

// Opens the single name `name` in the open folder `folder`, under the same rule.
SharedOpen openInSharedFolderAt(NativeFile folder, const std::string& name);

// openRegularFile for a file directly in the shared folder (the last element of
// `path`, which is cleaned). A refused link gives "open PATH: " +
// kForeignLinkReason with the code ENOENT, and sets `*foreignLink` when given.
Result<OpenRegularFile> openSharedRegularFile(const std::string& path, bool* foreignLink = nullptr);

}  // namespace pb
