#include "exchange/atomic_write.h"

#include <fcntl.h>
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

}  // namespace

Status writeAtomically(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fileError("open", tmp, errno);
  std::optional<Error> failed = writeAll(fd, tmp, bytes);
  if (::close(fd) != 0 && !failed) failed = fileError("close", tmp, errno);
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
