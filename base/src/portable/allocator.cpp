#include <pagebridge/base/process.h>

namespace pb {

void keepFreedMemory(size_t) {
  // POSIX.1-2008 gives the allocator no such setting: the system's allocator decides.
}

}  // namespace pb
