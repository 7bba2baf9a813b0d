/*
 * Repeats positioned reads until the buffer is full, the file ends or a read fails; the count
 * returned does not tell the last two apart.
 */
#include <pagebridge/base/file.h>

namespace pb {

size_t readFullyAt(NativeFile native, int64_t offset, char* into, size_t count) {
  size_t got = 0;
  while (got < count) {
    Result<size_t> n = readAt(native, offset + static_cast<int64_t>(got), into + got, count - got);
    if (!n || n.value() == 0) break;
    got += n.value();
  }
  return got;
}

}  // namespace pb
