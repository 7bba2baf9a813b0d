// The kit's file operations on the shared folder: whole-file reads with a
// ceiling (a runaway file cannot take the plugin's memory), atomic writes that
// leave nothing behind when they fail, and private folders.
#pragma once

#include <pagebridge/result.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace pb::kit {

// The system's reason for errno `err`, in lower case ("no such file or directory").
std::string systemReason(int err);
// "OP PATH: reason", with `err` as the code.
Error fileError(std::string_view op, std::string_view path, int err);

// `dir` + "/" + `name` (no second slash when `dir` ends in one).
std::string joinPath(std::string_view dir, std::string_view name);

// The bytes of the regular file at `path`. Errors: "open PATH: reason" (the
// Error's code holds errno), "read PATH: reason", and "read PATH: larger than
// N bytes" (code EFBIG) past `maxBytes`.
Result<std::string> readWholeFile(const std::string& path, size_t maxBytes);

// Writes `bytes` to PATH.tmp and renames it over `path`, so that a reader sees
// the old file or the new one, never a mixture. Whatever stands at PATH.tmp (a
// link, a FIFO, a file) is removed first and the temporary file is created new
// (mode 0644 less the umask, never through a link). On failure the temporary
// file is removed and the first error returned ("write PATH.tmp: no space left
// on device").
Status writeAtomically(const std::string& path, std::string_view bytes);

// Creates the folder `path` and its missing parents with mode `mode` (less the
// umask); an existing folder is kept as it is. True when `path` itself was
// created by this call. An element in the way that is no folder gives "mkdir
// ELEMENT: not a directory".
Result<bool> makeFolders(const std::string& path, unsigned mode);

// Success when the folder `path` belongs to this user and neither group nor
// others may write into it; otherwise "shared folder PATH is open to other
// users (owner UID, mode 0NNN)" (the permission bits in octal).
Status refuseOpenFolder(const std::string& path);

// Success when `path` is a folder; "page folder PATH does not exist" or "page
// folder PATH is not a folder" otherwise.
Status checkPageFolder(const std::string& path);

}  // namespace pb::kit
