#include "exchange/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pb {

Status writeAtomically(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fileError("open", tmp, errno);
  Error first;
  bool failed = false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      first = fileError("write", tmp, errno);
      failed = true;
      break;
    }
    if (n == 0) {
      first = Error{"write " + tmp + ": short write", 0};
      failed = true;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !failed) {
    first = fileError("close", tmp, errno);
    failed = true;
  }
  if (failed) return first;

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    ::unlink(tmp.c_str());
    return renameError(tmp, path, EEXIST);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return renameError(tmp, path, err);
  }
  return Ok{};
}

}  // namespace pb
