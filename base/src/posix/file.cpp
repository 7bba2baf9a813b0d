/*
 * Wraps POSIX file calls so that failures come back as values carrying errno, and newly opened
 * descriptors as a File.
 */
#include <pagebridge/base/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix/open_flags.h"
#include "posix/stat_info.h"

namespace pb {

int closeNativeFile(NativeFile native) {
  // EINTR is not retried: Linux has already released the number, which another thread may have
  // reused.
  return ::close(native) == 0 ? 0 : errno;
}

Result<File> openForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), kReadOpenFlags);
  if (fd < 0) return fileError("open", path, errno);
  return File(fd);
}

Result<File> openForReadingAt(NativeFile folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), kReadOpenFlags);
  if (fd < 0) return fileError("open", name, errno);
  return File(fd);
}

Result<FileInfo> fileInfoOf(NativeFile native) {
  struct stat st {};
  if (::fstat(native, &st) != 0) return Error{"stat: " + systemReason(errno), errno};
  return infoFromStat(st);
}

Result<size_t> readAt(NativeFile native, int64_t offset, char* into, size_t count) {
  for (;;) {
    // pread leaves the descriptor's own offset alone. It may give fewer bytes than count, and 0 at
    // end of file; only EINTR repeats the call.
    const ssize_t n = ::pread(native, into, count, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error{"read: " + systemReason(errno), errno};
  }
}

}  // namespace pb
