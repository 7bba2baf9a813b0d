#include "front/files/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "front/files/file_content.h"
#include "front/files/file_path.h"
#include "front/files/listing.h"

namespace pb {
namespace {

// Closes a descriptor when the request is done with it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Non-blocking so that a FIFO in the tree cannot hold the request forever; it
// changes nothing for regular files and folders.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Query bytes that may not stand in a header as they are.
std::string safeQuery(std::string_view query) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(query.size());
  for (char ch : query) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// 301 to `target` (relative to the request's path) with the request's query, no body.
void redirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  if (!r.query.empty()) target.append("?").append(safeQuery(r.query));
  w.header().set("Location", target);
  w.writeHeader(301);
}

void answerOpenError(http::ResponseWriter& w, int err) {
  files::OpenErrorAnswer a = files::openErrorAnswer(err);
  http::httpError(w, a.message, a.status);
}

void serveStatic(http::ResponseWriter& w, const http::Request& r, const std::string& root) {
  const std::string path = files::rootedPath(r.path);
  if (path.ends_with("/index.html")) {
    redirect(w, r, "./");
    return;
  }
  std::optional<std::string> fsPath = files::fileSystemPath(root, path);
  if (!fsPath) {
    http::httpError(w, "404 page not found", 404);
    return;
  }
  Fd file(::open(fsPath->c_str(), kOpenFlags));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
    answerOpenError(w, errno);
    return;
  }

  const bool folder = S_ISDIR(st.st_mode);
  const bool trailingSlash = path.back() == '/';
  if (folder && !trailingSlash) {
    redirect(w, r, files::escapeRelativeUrl(std::string(files::lastElement(path)) + "/"));
    return;
  }
  if (!folder && trailingSlash) {
    std::string_view last = files::lastElement(path);
    if (last == "/" || last == ".") {
      http::httpError(w, "http: attempting to traverse a non-directory", 500);
      return;
    }
    redirect(w, r, "../" + files::escapeRelativeUrl(last));
    return;
  }

  if (folder) {
    Fd index(::openat(file.get(), "index.html", kOpenFlags));
    struct stat ist {};
    if (index.get() >= 0 && ::fstat(index.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      files::serveFileContent(w, r, index.get(), "index.html", ist.st_size, files::modificationTime(ist));
      return;
    }
    files::serveListing(w, r, file.get(), *fsPath, files::modificationTime(st));
    return;
  }
  // Devices, FIFOs and sockets have no content to serve as a file.
  if (!S_ISREG(st.st_mode)) {
    http::httpError(w, "403 Forbidden", 403);
    return;
  }
  files::serveFileContent(w, r, file.get(), files::lastElement(path), st.st_size, files::modificationTime(st));
}

}  // namespace

http::Handler staticFiles(std::string root) {
  return [root = std::move(root)](http::ResponseWriter& w, const http::Request& r) { serveStatic(w, r, root); };
}

}  // namespace pb
