#include <fcntl.h>
#include <pagebridge/base/process.h>
#include <pagebridge/contract.h>
#include <pagebridge/folder_lock.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "file_io.h"

namespace pb::kit {
namespace {

// The pid the holder wrote, or "unknown" when the file holds no such number.
std::string holderPid(int fd) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return "unknown";
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return "unknown";
  for (char c : text) {
    if (c < '0' || c > '9') return "unknown";
  }
  return std::string(text);
}

}  // namespace

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<FolderLock> FolderLock::take(const std::string& ipcDir) {
  const std::string path = childPath(ipcDir, kLockFile);
  // O_NONBLOCK: a FIFO planted at the name does not hold the start up.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fileError("open", path, errno);
  FolderLock lock(fd);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) {
      return Error{"shared folder " + ipcDir + " is in use by another plugin (pid " + holderPid(fd) + ")",
                   EBUSY};
    }
    return fileError("lock", path, errno);
  }
  const std::string pid = std::to_string(currentProcessId());
  if (::ftruncate(fd, 0) != 0) return fileError("truncate", path, errno);
  ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  if (n != static_cast<ssize_t>(pid.size())) return fileError("write", path, n < 0 ? errno : EIO);
  return lock;
}

}  // namespace pb::kit
