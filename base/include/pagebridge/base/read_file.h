// Reading a file whole, for the files read in one go: the state and heartbeat
// the plugin writes, the system's MIME databases. The file may be replaced,
// grow or shrink meanwhile; what is read is what the file held at some moment
// only when its writer replaces it by renaming, as the plugin does.
#pragma once

#include <pagebridge/base/file.h>
#include <pagebridge/base/file_info.h>
#include <pagebridge/base/result.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace pb {

inline constexpr size_t kNoReadLimit = SIZE_MAX;

// A regular file open for reading, and what it was when it was opened. On
// Windows the file's number is a C runtime descriptor over its handle.
struct OpenRegularFile {
  File file;
  FileInfo info;
  size_t size = 0;
};

// Opens `path` as openForReading does (without blocking, so that a FIFO put in
// the file's place cannot stall the reader); a folder gives EISDIR ("read PATH:
// is a directory"), any other file that is not regular EINVAL. On Windows the
// file is opened with read, write and delete sharing, so that no writer's
// replace or delete is refused for it; a folder gives
// ERROR_DIRECTORY_NOT_SUPPORTED, a device ERROR_INVALID_PARAMETER.
Result<OpenRegularFile> openRegularFile(const std::string& path);

// The open `file` of `path` as openRegularFile gives it: taken when it is a
// regular file, closed with openRegularFile's errors when not.
Result<OpenRegularFile> takeRegularFile(File file, const std::string& path);

// Reads `file` from where it stands to its end, at most `limit` bytes. Its size
// only sizes the first read; reading stops at the end of the file. `path` names
// it in errors. The file stays open.
Result<std::string> readToEnd(const OpenRegularFile& file, const std::string& path,
                              size_t limit = kNoReadLimit);

// openRegularFile, readToEnd and close.
Result<std::string> readWholeFile(const std::string& path, size_t limit = kNoReadLimit);

// readWholeFile, except that a file of more than `maxBytes` bytes is an error
// rather than cut short: "read PATH: larger than N bytes" (code EFBIG), so a
// runaway file cannot take the reader's memory.
Result<std::string> readWholeFileAtMost(const std::string& path, size_t maxBytes);

}  // namespace pb
