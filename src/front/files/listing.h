// Folder listings: a bare HTML page with one link per entry, sorted by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/http/response.h"

namespace pb::files {

struct ListingEntry {
  std::string name;
  bool folder = false;  // by the entry's own type: a link to a folder is not one
};

// The listing page for `entries`, sorted by name bytes, folders marked by a slash.
std::string listingPage(std::vector<ListingEntry> entries);

// The entries of the open folder `dirFd` except "." and "..". The error names
// `dirPath`.
struct ListingResult {
  std::vector<ListingEntry> entries;
  std::optional<std::string> error;
};
ListingResult readFolder(int dirFd, const std::string& dirPath);

// Answers a request for the folder `dirFd` (not taken over) with its listing:
// 304 when If-Modified-Since holds, otherwise Last-Modified (when `modified` is
// known) and the page; a folder that cannot be read is logged and answers 500.
void serveListing(http::ResponseWriter& w, const http::Request& r, int dirFd, const std::string& dirPath,
                  std::optional<int64_t> modified);

}  // namespace pb::files
