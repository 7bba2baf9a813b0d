// The one way the helper writes its own files in the shared folder: write a
// temporary name beside the target, then rename it over the target, so that a
// reader sees the old complete file or the new complete file, never a mixture.
#pragma once

#include <pagebridge/base/result.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pb {

// On Windows, how long a rename that another process's open handle refuses
// (a reader, a virus scanner, an indexer) is tried again before it fails.
inline constexpr int64_t kReplaceRetryNanos = 100'000'000;

// Writes `bytes` to PATH.tmp, then renames it to `path`. PATH.tmp is opened
// without following links: a left-over regular file is truncated and keeps its
// mode; a link, a FIFO or a file with other names is removed and PATH.tmp
// created anew (mode 0644 less the umask, O_EXCL). The first failure wins: open,
// write (a write the system stops accepting without a reason is "short write"),
// close, then rename. A failed write, close or rename removes the temporary
// file (whatever stood at its name when the open failed stays). A folder at
// `path` refuses the rename with "rename PATH.tmp PATH: file exists" without
// asking the system. Nothing is flushed to stable storage.
//
// On Windows, PATH.tmp is always created anew: whatever stands at its name (a
// file, a link or another reparse point, never followed) is removed first, and
// a folder there fails the open. The rename replaces `path` with POSIX
// semantics where the system has them (readers of the old file keep it), else
// by MoveFileExW; either refused for "access denied" or "sharing violation" is
// tried again for kReplaceRetryNanos before its error is returned.
Status writeAtomically(const std::string& path, std::string_view bytes);

}  // namespace pb
