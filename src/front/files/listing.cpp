/*
 * Answers a request for a folder with an HTML page of links. serveListing settles
 * If-Modified-Since first, then reads the folder, and hands the entries to listingPage, which
 * sorts and escapes them.
 */
#include "front/files/listing.h"

#include <pagebridge/base/folders.h>

#include <algorithm>

#include "front/files/file_path.h"
#include "front/files/preconditions.h"
#include "front/http/html_escape.h"
#include "front/http/http_date.h"
#include "process/log.h"

namespace pb::files {

std::string listingPage(std::vector<ListingEntry> entries) {
  // Names are compared without the folder slash, so folder "a" comes before "a.b".
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  std::string page =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.folder ? e.name + "/" : e.name;
    // The name is escaped twice over, as a URL for the link and as HTML for the visible text.
    page.append("<a href=\"").append(escapeRelativeUrl(name)).append("\">");
    page.append(http::htmlEscape(name)).append("</a>\n");
  }
  page.append("</pre>\n");
  return page;
}

void serveListing(http::ResponseWriter& w, const http::Request& r, NativeFile folder,
                  const std::string& dirPath, std::optional<int64_t> modified) {
  // Decided before the folder is read, so a 304 costs no listing.
  if (notModifiedSince(r, modified)) {
    writeNotModified(w);
    return;
  }
  if (modified) w.header().set("Last-Modified", http::httpDateText(*modified));
  Result<std::vector<FolderEntry>> listing = listFolderAt(folder, dirPath);
  if (!listing) {
    stdLogf("http: error reading directory: %s", listing.error().message.c_str());
    http::httpError(w, "Error reading directory", 500);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write(listingPage(std::move(listing.value())));
}

}  // namespace pb::files
