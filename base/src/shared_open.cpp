/*
 * Turns what openInSharedFolder reports into a Result, checking for a foreign link before the
 * file's validity.
 */
#include <pagebridge/base/path.h>
#include <pagebridge/base/shared_open.h>

#include <cerrno>

namespace pb {

Result<OpenRegularFile> openSharedRegularFile(const std::string& path, bool* foreignLink) {
  // npos + 1: a bare name, below the working directory.
  SharedOpen opened = openInSharedFolder(path, lastSeparator(path) + 1);
  // Written on success and failure alike, so a caller can tell a foreign link from another ENOENT.
  if (foreignLink != nullptr) *foreignLink = opened.foreignLink;
  if (opened.foreignLink) return Error{"open " + path + ": " + std::string(kForeignLinkReason), ENOENT};
  if (!opened.file.valid()) return fileError("open", path, opened.err);
  return takeRegularFile(std::move(opened.file), path);
}

}  // namespace pb
