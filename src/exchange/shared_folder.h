// The folder shared with the plugin: its file names and JSON forms (from the
// contract header the plugin kits read them from too), and the creation of the
// folders the helper needs there.
#pragma once

#include <pagebridge/contract.h>

#include <string>

#include "process/result.h"

namespace pb {

// Creates the folder `path` and its missing parents with mode 0755 (less the
// umask); an existing folder is fine. An element in the way that is no folder
// gives "mkdir ELEMENT: not a directory", naming that element.
Status makeFolders(const std::string& path);

}  // namespace pb
