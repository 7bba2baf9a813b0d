/*
 * Reads a regular file into memory through one descriptor, which is closed on every way out.
 */
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pb::kit {

Result<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
  // check could refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fileError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fileError("read", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fileError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fileError("read", path, err);
    }
    if (n == 0) break;
    // Checked before appending, so `out` never outgrows the limit; exactly maxBytes is accepted.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return Error{"read " + path + ": larger than " + std::to_string(maxBytes) + " bytes", EFBIG};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace pb::kit
