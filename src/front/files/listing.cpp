#include "front/files/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <pagebridge/base/result.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "front/files/file_path.h"
#include "front/files/preconditions.h"
#include "front/http/html_escape.h"
#include "front/http/http_date.h"
#include "process/log.h"

namespace pb::files {

std::string listingPage(std::vector<ListingEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  std::string page =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.folder ? e.name + "/" : e.name;
    page.append("<a href=\"").append(escapeRelativeUrl(name)).append("\">");
    page.append(http::htmlEscape(name)).append("</a>\n");
  }
  page.append("</pre>\n");
  return page;
}

ListingResult readFolder(int dirFd, const std::string& dirPath) {
  ListingResult result;
  int fd = ::dup(dirFd);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    result.error = fileError("fdopendir", dirPath, err).message;
    return result;
  }
  // The duplicate shares the offset of dirFd, which may have been read before.
  ::rewinddir(dir);
  while (true) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) result.error = fileError("readdirent", dirPath, errno).message;
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    bool folder = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    result.entries.push_back({std::string(name), folder});
  }
  ::closedir(dir);
  return result;
}

void serveListing(http::ResponseWriter& w, const http::Request& r, int dirFd, const std::string& dirPath,
                  std::optional<int64_t> modified) {
  if (notModifiedSince(r, modified)) {
    writeNotModified(w);
    return;
  }
  if (modified) w.header().set("Last-Modified", http::httpDateText(*modified));
  ListingResult listing = readFolder(dirFd, dirPath);
  if (listing.error) {
    stdLogf("http: error reading directory: %s", listing.error->c_str());
    http::httpError(w, "Error reading directory", 500);
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write(listingPage(std::move(listing.entries)));
}

}  // namespace pb::files
