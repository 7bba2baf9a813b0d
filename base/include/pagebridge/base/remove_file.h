// Removing one name from a folder: the kit's request files once handled, the
// sample plugin's old renders.
#pragma once

#include <pagebridge/base/result.h>

#include <string>

namespace pb {

// Removes the name `path`, which must not be a folder (a folder at the name,
// even an empty one, stays, and is an error). A link is removed,
// never what it points to. "remove PATH: reason", its code the errno.
Status removeFile(const std::string& path);

}  // namespace pb
