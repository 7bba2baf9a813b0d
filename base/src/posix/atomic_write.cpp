#include <fcntl.h>
#include <pagebridge/base/atomic_write.h>
#include <pagebridge/base/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace pb {
namespace {

// Writes all of `bytes`, going on after a partial write as the system allows.
std::optional<Error> writeAll(int fd, const std::string& name, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", name, errno);
    }
    if (n == 0) return Error{"write " + name + ": short write", 0};
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Opens `tmp` for writing, empty, as a regular file of this name alone. A
// left-over regular file is truncated and reused. Anything else standing there
// (a symbolic link, which another user of a shared folder could point at a
// file of ours, a FIFO, a second name of another file) is removed and the file
// created anew, so no link is ever followed and nothing else is ever written.
Result<int> openTemporary(const std::string& tmp) {
  // Usually nothing stands at the name: a file made here is new, regular and ours, with nothing to check.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) return fd;
  if (errno != EEXIST) return fileError("open", tmp, errno);
  // O_NONBLOCK: a FIFO at the name must not hold the writer until a reader comes.
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0 && errno != ELOOP && errno != ENXIO) return fileError("open", tmp, errno);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if (st.st_size == 0 || ::ftruncate(fd, 0) == 0) return fd;
      const int err = errno;
      closeNativeFile(fd);
      return fileError("truncate", tmp, err);
    }
    closeNativeFile(fd);
  }
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fileError("remove", tmp, errno);
  // O_EXCL: whatever is planted at the name meanwhile makes the open fail rather than be followed.
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fileError("open", tmp, errno);
  return fd;
}

}  // namespace

Status writeAtomically(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  Result<int> opened = openTemporary(tmp);
  if (!opened) return opened.error();
  const int fd = opened.value();
  std::optional<Error> failed = writeAll(fd, tmp, bytes);
  if (const int err = closeNativeFile(fd); err != 0 && !failed) failed = fileError("close", tmp, err);
  if (failed) {
    // A half-written temporary file is of no use to anyone; each failed write would leave one more.
    ::unlink(tmp.c_str());
    return *failed;
  }

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // A file cannot replace a folder (EISDIR); that reads as "file exists", empty folder or not.
    const int err = errno == EISDIR ? EEXIST : errno;
    ::unlink(tmp.c_str());
    return renameError(tmp, path, err);
  }
  return Ok{};
}

}  // namespace pb
