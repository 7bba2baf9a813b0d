// Whether the shared folder is open to other users: anyone who can write it can
// plant links and files the plugin and the helper then meet. The plugin kits
// refuse such a folder with the same words.
#pragma once

#include <cstdint>
#include <string>

namespace pb {

// "shared folder PATH is open to other users (owner UID, mode 0NNN)": UID the
// numeric owner, the mode the permission bits (set-id and sticky bits too) in
// octal with a leading 0, such as 0777 or 01777.
std::string openFolderMessage(const std::string& path, int64_t owner, unsigned mode);

// openFolderMessage for a folder that group or others may write, or that
// another user than `self` owns; "" for a folder that is ours alone.
std::string folderExposure(const std::string& path, int64_t owner, unsigned mode, int64_t self);

// folderExposure for the folder at `path` (followed if a link) and our
// effective user; "" also when it cannot be examined.
std::string sharedFolderExposure(const std::string& path);

}  // namespace pb
