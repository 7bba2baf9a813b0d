#include <fcntl.h>
#include <pagebridge/base/file_lock.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace pb {

// flock is not POSIX.1-2008, but BSD's, and Linux, macOS and the BSDs all have
// it: it is the lock the Python kit takes, and POSIX's record locks neither see
// it (on Linux) nor belong to the open file.
Result<FileLock> FileLock::take(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at the name does not hold the caller up.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return fileError("open", path, errno);
  FileLock lock(fd, false, path);
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    lock.held_ = true;
  } else if (errno != EWOULDBLOCK) {
    return fileError("lock", path, errno);
  }
  return lock;
}

std::string FileLock::firstBytes(size_t max) const {
  std::string out(max, '\0');
  ssize_t n;
  do {
    n = ::pread(fd_, out.data(), max, 0);
  } while (n < 0 && errno == EINTR);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

Status FileLock::replaceContent(std::string_view bytes) {
  if (::ftruncate(fd_, 0) != 0) return fileError("truncate", path_, errno);
  const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), 0);
  if (n != static_cast<ssize_t>(bytes.size())) return fileError("write", path_, n < 0 ? errno : EIO);
  return Ok{};
}

}  // namespace pb
