#include <pagebridge/base/file.h>
#include <pagebridge/base/file_lock.h>

#include <utility>

namespace pb {

FileLock::~FileLock() {
  release();
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      held_(std::exchange(other.held_, false)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

void FileLock::release() {
  // Closing the file releases its lock (the last descriptor of the open file, on POSIX).
  if (fd_ >= 0) closeNativeFile(fd_);
  fd_ = -1;
  held_ = false;
}

}  // namespace pb
