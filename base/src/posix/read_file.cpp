#include <pagebridge/base/read_file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "posix/stat_info.h"

namespace pb {
namespace {

// The first read of a file that reports no size: a kernel setting (in /proc,
// say) hands its whole text to the first read and nothing to a later one.
constexpr size_t kFirstReadOfUnsizedFile = 4096;

}  // namespace

Result<OpenRegularFile> takeRegularFile(File file, const std::string& path) {
  struct stat st {};
  if (::fstat(file.native(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fileError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  return OpenRegularFile{std::move(file), infoFromStat(st), static_cast<size_t>(st.st_size)};
}

Result<std::string> readToEnd(const OpenRegularFile& file, const std::string& path, size_t limit) {
  std::string out;
  // One spare byte lets the common case end with a single short read.
  const size_t first = file.size == 0 ? kFirstReadOfUnsizedFile - 1 : file.size;
  out.resize(std::min(first, limit - 1) + 1);
  size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(out.size() * 2, limit));
    const size_t room = std::min(out.size(), limit) - got;
    const ssize_t n = ::read(file.file.native(), out.data() + got, room);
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

}  // namespace pb
