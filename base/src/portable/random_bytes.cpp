#include <fcntl.h>
#include <pagebridge/base/random_bytes.h>
#include <unistd.h>

#include <cerrno>

namespace pb {

size_t fillRandomBytes(unsigned char* out, size_t size) {
  // The generator's device, which every POSIX system of ours has (POSIX.1-2008 names no generator).
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got;
}

}  // namespace pb
