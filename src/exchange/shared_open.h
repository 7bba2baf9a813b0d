// Opening files below the shared folder. Other users may be able to write that
// folder, and a link they plant at state.json or in renders/ would make us read,
// and hand to anyone who reaches the port, a file only our user may read. So a
// symbolic link on the way below the shared folder is followed only when our
// own user owns it; the shared folder's own path is followed as given.
#pragma once

#include <pagebridge/base/read_file.h>
#include <pagebridge/base/result.h>

#include <string>
#include <string_view>

namespace pb {

// The reason a refused link gives in the log.
inline constexpr std::string_view kForeignLinkReason = "a link owned by another user";

struct SharedOpen {
  int fd = -1;               // the open file, or -1
  int err = 0;               // errno of a failure; ENOENT for a refused link
  bool foreignLink = false;  // refused: a link owned by another user stood on the way
};

// Opens `path` with `flags` (O_CLOEXEC added), where path.substr(below) is the
// part below the shared folder (plain names joined by single slashes, as a
// cleaned path has them) and path.substr(0, below) the folder and its slash.
// Each element of that part that is a link owned by another user refuses the
// open; a link of our own is followed where it points. Costs the one open an
// ordinary open costs when no link is on the way.
SharedOpen openInSharedFolder(const std::string& path, size_t below, int flags);

// Opens the single name `name` in the open folder `dirfd`, under the same rule.
SharedOpen openInSharedFolderAt(int dirfd, const char* name, int flags);

// openRegularFile for a file directly in the shared folder (the last element of
// `path`, which is cleaned). A refused link gives "open PATH: " +
// kForeignLinkReason with the code ENOENT, and sets `*foreignLink` when given.
Result<OpenRegularFile> openSharedRegularFile(const std::string& path, bool* foreignLink = nullptr);

}  // namespace pb
