/*
 * Fills the buffer from the kernel's generator, continuing after partial reads; a result below
 * size means a call failed.
 */
#include <pagebridge/base/random_bytes.h>
#include <sys/random.h>

#include <cerrno>

namespace pb {

size_t fillRandomBytes(unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace pb
