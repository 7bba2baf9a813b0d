#include "front/files/static_files.h"

#include <pagebridge/base/file.h>
#include <pagebridge/base/file_info.h>
#include <pagebridge/base/path.h>
#include <pagebridge/base/shared_open.h>

#include "front/files/file_content.h"
#include "front/files/file_path.h"
#include "front/files/held_files.h"
#include "front/files/listing.h"
#include "front/files/preconditions.h"
#include "front/http/status.h"
#include "process/percent_encode.h"

namespace pb {
namespace {

// An open file of the tree, or the system's error number of the open that
// failed. The file goes back to the response when the handler is done with it;
// the response closes it once the answer no longer reads from it.
class Opened {
 public:
  Opened(http::ResponseWriter& w, File file, int err) : w_(w), file_(std::move(file)), err_(err) {}
  ~Opened() {
    if (file_.valid()) w_.closeFile(file_.release());
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  bool valid() const { return file_.valid(); }
  NativeFile get() const { return file_.native(); }
  int err() const { return err_; }

 private:
  http::ResponseWriter& w_;
  File file_;
  int err_;
};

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
bool readable(const FileInfo& info, const std::string& path) {
  if (info.ownedByThisUser && (info.permissions & kOwnerReadable) != 0) return true;
  return mayRead(path);
}

// A conditional request that its preconditions decide (304, 412) needs only the
// file's time and whether it may be read, not its content: one stat, instead of
// open, fstat and close. False when the request is to be served the ordinary way,
// which then gives every other answer, the errors included.
bool answeredByPreconditions(http::ResponseWriter& w, const http::Request& r, const std::string& fsPath) {
  if (!files::hasPreconditions(r)) return false;
  Result<FileInfo> info = fileInfo(fsPath);
  if (!info || !info.value().regular) return false;
  const std::optional<int64_t> modified = files::modificationTime(info.value());
  const files::Precondition decided = files::evaluatePreconditions(r, modified);
  if (decided == files::Precondition::proceed || !readable(info.value(), fsPath)) return false;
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

// What an open gave, as the handler keeps it.
Opened kept(http::ResponseWriter& w, Result<File> file) {
  if (!file) return Opened(w, File(), file.error().code);
  return Opened(w, std::move(file.value()), 0);
}

Opened kept(http::ResponseWriter& w, SharedOpen opened) {
  return Opened(w, std::move(opened.file), opened.err);
}

Opened openFile(http::ResponseWriter& w, const Tree& tree, const std::string& fsPath) {
  if (!tree.shared) return kept(w, openForReading(fsPath));
  return kept(w, openInSharedFolder(fsPath, tree.below));
}

constexpr std::string_view kIndexName = "index.html";

Opened openIndex(http::ResponseWriter& w, const Tree& tree, NativeFile folder) {
  static const std::string kIndex(kIndexName);
  if (!tree.shared) return kept(w, openForReadingAt(folder, kIndex));
  return kept(w, openInSharedFolderAt(folder, kIndex));
}

// Turns the file-system name of a folder into that of its index; returns the
// folder's length, to cut the name back to.
size_t appendIndexName(std::string& fsPath) {
  const size_t folderLength = fsPath.size();
  // The working directory's files are named without "./".
  if (fsPath == ".") {
    fsPath.clear();
  } else if (!fsPath.ends_with('/')) {
    fsPath.push_back('/');
  }
  fsPath.append(kIndexName);
  return folderLength;
}

void cutBackToFolder(std::string& fsPath, size_t folderLength) {
  if (fsPath.size() == kIndexName.size()) {
    fsPath = ".";
  } else {
    fsPath.resize(folderLength);
  }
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
  if (tree.held) {
    // A folder's answer held is its index's: held, the index is a regular file in a folder.
    const size_t folderLength = trailingSlash ? appendIndexName(fsPath) : fsPath.size();
    if (std::shared_ptr<const HeldFile> held = tree.held->find(fsPath)) {
      files::serveHeldContent(w, r, sharedBytes(held), trailingSlash ? kIndexName : files::lastElement(path),
                              held->modified);
      return;
    }
    if (trailingSlash) cutBackToFolder(fsPath, folderLength);
  }
  // The shortcut's stat would follow any link.
  if (!tree.shared && !trailingSlash && answeredByPreconditions(w, r, fsPath)) return;
  const Opened file = openFile(w, tree, fsPath);
  if (!file.valid()) {
    answerOpenError(w, file.err());
    return;
  }
  Result<FileInfo> described = fileInfoOf(file.get());
  if (!described) {
    answerOpenError(w, described.error().code);
    return;
  }
  const FileInfo& st = described.value();

  const bool folder = st.folder;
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
    const Opened index = openIndex(w, tree, file.get());
    if (index.valid()) {
      Result<FileInfo> ist = fileInfoOf(index.get());
      if (ist && ist.value().regular) {
        files::serveFileContent(w, r, index.get(), kIndexName, ist.value().size,
                                files::modificationTime(ist.value()));
        if (tree.held && ist.value().size <= static_cast<int64_t>(kHeldFileMaxBytes)) {
          appendIndexName(fsPath);
          tree.held->hold(fsPath, rootLength(tree));
        }
        return;
      }
    }
    files::serveListing(w, r, file.get(), fsPath, files::modificationTime(st));
    return;
  }
  // Devices, FIFOs and sockets have no content to serve as a file.
  if (!st.regular) {
    http::httpError(w, http::kStatusText<403>, 403);
    return;
  }
  files::serveFileContent(w, r, file.get(), last, st.size, files::modificationTime(st));
  if (tree.held && st.size <= static_cast<int64_t>(kHeldFileMaxBytes))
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
