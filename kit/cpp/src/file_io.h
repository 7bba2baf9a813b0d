// The kit's file operations on the shared folder: the base's whole-file reads
// with a ceiling, atomic write, folders and paths, and the kit's own checks of
// the folders a plugin names.
#pragma once

#include <pagebridge/base/atomic_write.h>
#include <pagebridge/base/folders.h>
#include <pagebridge/base/path.h>
#include <pagebridge/base/read_file.h>
#include <pagebridge/result.h>

#include <string>

namespace pb::kit {

// Success when the folder `path` is private to this user (folder_privacy.h);
// otherwise "shared folder PATH is open to other users (owner UID, mode
// 0NNN)" (the permission bits in octal; on Windows the owner's SID and the
// first other that may write into it).
Status refuseOpenFolder(const std::string& path);

// Success when `path` is a folder; "page folder PATH does not exist" or "page
// folder PATH is not a folder" otherwise.
Status checkPageFolder(const std::string& path);

}  // namespace pb::kit
