#include "front/files/static_files.h"

#include <fcntl.h>
#include <pagebridge/base/path.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "exchange/shared_open.h"
#include "front/files/file_content.h"
#include "front/files/file_path.h"
#include "front/files/held_files.h"
#include "front/files/listing.h"
#include "front/files/preconditions.h"
#include "front/http/status.h"
#include "process/percent_encode.h"

namespace pb {
namespace {

// Hands a descriptor back to the response when the handler is done with it;
// the response closes it once the answer no longer reads from it.
class Fd {
 public:
  Fd(http::ResponseWriter& w, int fd) : w_(w), fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) w_.closeFile(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  http::ResponseWriter& w_;
  int fd_;
};

// Non-blocking so that a FIFO in the tree cannot hold the request forever; it
// changes nothing for regular files and folders.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

constexpr size_t kKeptPathCapacity = 4096;

// Query bytes that may stand in a header as they are: visible ASCII.
constexpr ByteSet kHeaderSafe = [] {
  ByteSet t{};
  for (int c = 0x21; c < 0x7F; ++c) t[c] = true;
  return t;
}();

// The query with every other byte escaped.
std::string safeQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  appendPercentEncoded(out, query, kHeaderSafe);
  return out;
}

// 301 to `target` (relative to the request's path) with the request's query, no body.
void redirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  if (!r.query.empty()) target.append("?").append(safeQuery(r.query));
  w.header().set("Location", target);
  w.writeHeader(301);
}

// Whether an ordinary open of the file for reading would be allowed. For its
// owner the owner's read bit is the whole answer (access lists only narrow the
// rights of others); anyone else asks the system.
bool readable(const struct stat& st, const std::string& path) {
  static const uid_t self = ::geteuid();
  if (st.st_uid == self && (st.st_mode & S_IRUSR) != 0) return true;
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

// A conditional request that its preconditions decide (304, 412) needs only the
// file's time and whether it may be read, not its content: one stat, instead of
// open, fstat and close. False when the request is to be served the ordinary way,
// which then gives every other answer, the errors included.
bool answeredByPreconditions(http::ResponseWriter& w, const http::Request& r, const std::string& fsPath) {
  if (!files::hasPreconditions(r)) return false;
  struct stat st {};
  if (::stat(fsPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::optional<int64_t> modified = files::modificationTime(st);
  const files::Precondition decided = files::evaluatePreconditions(r, modified);
  if (decided == files::Precondition::proceed || !readable(st, fsPath)) return false;
  return files::answerPreconditions(w, decided, modified);
}

void answerOpenError(http::ResponseWriter& w, int err) {
  files::OpenErrorAnswer a = files::openErrorAnswer(err);
  http::httpError(w, a.message, a.status);
}

// Where the files come from: a root followed as the system follows it, or a
// folder of the shared folder whose links are followed only when ours.
struct Tree {
  std::string cleanedRoot;
  bool shared = false;
  size_t below = 0;                 // in a shared tree, where the part below the shared folder starts
  std::shared_ptr<HeldFiles> held;  // small files answered from memory; null: none
};

// The length of the root's own text at the front of a file-system path.
size_t rootLength(const Tree& tree) {
  return tree.cleanedRoot == "." ? 0 : tree.cleanedRoot == "/" ? 1 : tree.cleanedRoot.size();
}

int openFile(const Tree& tree, const std::string& fsPath) {
  if (!tree.shared) return ::open(fsPath.c_str(), kOpenFlags);
  const SharedOpen opened = openInSharedFolder(fsPath, tree.below, kOpenFlags);
  errno = opened.err;
  return opened.fd;
}

int openIndex(const Tree& tree, int folder) {
  if (!tree.shared) return ::openat(folder, "index.html", kOpenFlags);
  return openInSharedFolderAt(folder, "index.html", kOpenFlags).fd;
}

// `fsPath` is scratch space for the file-system name.
void serveStatic(http::ResponseWriter& w, const http::Request& r, const Tree& tree, std::string& fsPath) {
  // The handler works with the path rooted: "/" + path when the slash is missing.
  const std::string_view path = r.path;
  const bool rooted = !path.empty() && path[0] == '/';
  if (path.ends_with("/index.html") || (!rooted && path == "index.html")) {
    redirect(w, r, "./");
    return;
  }
  if (!files::fileSystemPathInto(fsPath, tree.cleanedRoot, path)) {
    http::httpError(w, "404 page not found", 404);
    return;
  }
  const bool trailingSlash = path.empty() || path.back() == '/';
  if (!trailingSlash && tree.held) {
    if (std::shared_ptr<const HeldFile> held = tree.held->find(fsPath)) {
      files::serveHeldContent(w, r, held->bytes, files::lastElement(path), held->modified);
      return;
    }
  }
  // The shortcut's stat would follow any link.
  if (!tree.shared && !trailingSlash && answeredByPreconditions(w, r, fsPath)) return;
  Fd file(w, openFile(tree, fsPath));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
    answerOpenError(w, errno);
    return;
  }

  const bool folder = S_ISDIR(st.st_mode);
  const std::string_view last = path.empty() ? std::string_view("/") : files::lastElement(path);
  if (folder && !trailingSlash) {
    redirect(w, r, files::escapeRelativeUrl(std::string(last) + "/"));
    return;
  }
  if (!folder && trailingSlash) {
    if (last == "/" || last == ".") {
      http::httpError(w, "http: attempting to traverse a non-directory", 500);
      return;
    }
    redirect(w, r, "../" + files::escapeRelativeUrl(last));
    return;
  }

  if (folder) {
    Fd index(w, openIndex(tree, file.get()));
    struct stat ist {};
    if (index.get() >= 0 && ::fstat(index.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
      files::serveFileContent(w, r, index.get(), "index.html", ist.st_size, files::modificationTime(ist));
      return;
    }
    files::serveListing(w, r, file.get(), fsPath, files::modificationTime(st));
    return;
  }
  // Devices, FIFOs and sockets have no content to serve as a file.
  if (!S_ISREG(st.st_mode)) {
    http::httpError(w, http::kStatusText<403>, 403);
    return;
  }
  files::serveFileContent(w, r, file.get(), last, st.st_size, files::modificationTime(st));
  if (tree.held && st.st_size <= static_cast<off_t>(kHeldFileMaxBytes))
    tree.held->hold(fsPath, rootLength(tree));
}

http::Handler serveTree(Tree tree) {
  return [tree = std::move(tree)](http::ResponseWriter& w, const http::Request& r) {
    // Reused from request to request so that mapping a name allocates nothing.
    thread_local std::string fsPath;
    serveStatic(w, r, tree, fsPath);
    // One very long name should not stay allocated for good.
    if (fsPath.capacity() > kKeptPathCapacity) std::string().swap(fsPath);
  };
}

}  // namespace

http::Handler staticFiles(std::string root, std::shared_ptr<HeldFiles> held) {
  return serveTree(Tree{files::cleanRoot(root), false, 0, std::move(held)});
}

http::Handler sharedStaticFiles(const std::string& sharedFolder, std::string_view sub,
                                std::shared_ptr<HeldFiles> held) {
  // The cleaned root ends in `sub`, and every file name begins with the root.
  std::string root = files::cleanRoot(joinPath(sharedFolder, sub));
  const size_t below = root.size() - sub.size();
  return serveTree(Tree{std::move(root), true, below, std::move(held)});
}

}  // namespace pb
