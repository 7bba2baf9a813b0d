// Folder listings: a bare HTML page with one link per entry, sorted by name.
#pragma once

#include <pagebridge/base/folders.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/http/response.h"

namespace pb::files {

// An entry: its name, and whether it is a folder by its own type.
using ListingEntry = FolderEntry;

// The listing page for `entries`, sorted by name bytes, folders marked by a slash.
std::string listingPage(std::vector<ListingEntry> entries);

// Answers a request for the open folder `folder` (not taken over) with its listing:
// 304 when If-Modified-Since holds, otherwise Last-Modified (when `modified` is
// known) and the page; a folder that cannot be read is logged and answers 500.
void serveListing(http::ResponseWriter& w, const http::Request& r, NativeFile folder,
                  const std::string& dirPath, std::optional<int64_t> modified);

}  // namespace pb::files
