#include <pagebridge/base/process.h>
#include <pagebridge/contract.h>
#include <pagebridge/folder_lock.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "file_io.h"

namespace pb::kit {
namespace {

// The largest pid text the holder may have written, and one byte more.
constexpr size_t kPidTextRead = 32;

// The pid the holder wrote, or "unknown" when the file holds no such number.
std::string holderPid(const FileLock& lock) {
  const std::string bytes = lock.firstBytes(kPidTextRead);
  if (bytes.empty() || bytes.size() == kPidTextRead) return "unknown";
  std::string_view text(bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return "unknown";
  for (char c : text) {
    if (c < '0' || c > '9') return "unknown";
  }
  return std::string(text);
}

}  // namespace

Result<FolderLock> FolderLock::take(const std::string& ipcDir) {
  Result<FileLock> lock = FileLock::take(childPath(ipcDir, kLockFile));
  if (!lock) return lock.error();
  if (!lock.value().held()) {
    return Error{
        "shared folder " + ipcDir + " is in use by another plugin (pid " + holderPid(lock.value()) + ")",
        EBUSY};
  }
  if (Status written = lock.value().replaceContent(std::to_string(currentProcessId())); !written) {
    return written.error();
  }
  return FolderLock(std::move(lock.value()));
}

}  // namespace pb::kit
