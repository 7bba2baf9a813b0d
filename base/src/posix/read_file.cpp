#include <fcntl.h>
#include <pagebridge/base/read_file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pb {

Result<OpenRegularFile> openRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), kReadOpenFlags);
  if (fd < 0) return fileError("open", path, errno);
  return takeRegularFile(fd, path);
}

Result<OpenRegularFile> takeRegularFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return fileError("read", path, err);
  }
  return OpenRegularFile{fd, static_cast<size_t>(st.st_size)};
}

Result<std::string> readToEnd(const OpenRegularFile& file, const std::string& path, size_t limit) {
  std::string out;
  // One spare byte lets the common case end with a single short read.
  out.resize(std::min(file.size, limit - 1) + 1);
  size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(out.size() * 2, limit));
    const size_t room = std::min(out.size(), limit) - got;
    const ssize_t n = ::read(file.fd, out.data() + got, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // A regular file reads short only at its end; the size rules out files
    // (in /proc, say) that report 0 and hand out their bytes in pieces.
    if (static_cast<size_t>(n) < room && got == file.size) break;
  }
  out.resize(got);
  return out;
}

Result<std::string> readWholeFile(const std::string& path, size_t limit) {
  Result<OpenRegularFile> file = openRegularFile(path);
  if (!file) return file.error();
  Result<std::string> bytes = readToEnd(file.value(), path, limit);
  ::close(file.value().fd);
  return bytes;
}

}  // namespace pb
