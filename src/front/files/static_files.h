// The static-file handler: serves the files below a root folder, with folder
// redirects, index.html, listings, content types, conditional and range requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "front/http/response.h"

namespace pb {

class HeldFiles;

// A handler serving the tree below `root` (the text as given; empty means the
// working directory). With `held`, small files are answered from memory while
// it proves them unchanged.
http::Handler staticFiles(std::string root, std::shared_ptr<HeldFiles> held = nullptr);

// A handler serving the tree below the folder `sub` (a plain name) of the shared
// folder `sharedFolder`: as staticFiles, except that a link owned by another
// user is never followed below the shared folder (`sub` itself, the folders
// below it, the file, index.html); the request then answers 404.
http::Handler sharedStaticFiles(const std::string& sharedFolder, std::string_view sub,
                                std::shared_ptr<HeldFiles> held = nullptr);

}  // namespace pb
