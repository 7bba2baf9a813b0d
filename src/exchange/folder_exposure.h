// Whether the shared folder is open to other users: anyone who can write it can
// plant links and files the plugin and the helper then meet. The rule is the
// base's (folder_privacy.h), which the plugin kit refuses such a folder by.
#pragma once

#include <string>

namespace pb {

// "shared folder PATH is open to other users (HOW)" for the folder at `path`
// (followed if a link) when others may change what it holds, HOW as the base
// tells it ("owner UID, mode 0NNN" on POSIX); "" for a folder that is ours
// alone, and when it cannot be examined.
std::string sharedFolderExposure(const std::string& path);

}  // namespace pb
