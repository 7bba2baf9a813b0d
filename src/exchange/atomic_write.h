// The one way the helper writes its own files in the shared folder: write a
// temporary name beside the target, then rename it over the target, so that a
// reader sees the old complete file or the new complete file, never a mixture.
#pragma once

#include <string>
#include <string_view>

#include "process/result.h"

namespace pb {

// Writes `bytes` to PATH.tmp (created 0644 less the umask, or truncated), then
// renames it to `path`. The first failure wins: open, write ("short write"),
// close, then rename; after a failed rename the temporary file is removed.
// A folder standing at `path` refuses the rename with "file exists".
Status writeAtomically(const std::string& path, std::string_view bytes);

}  // namespace pb
