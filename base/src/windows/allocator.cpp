#include <pagebridge/base/process.h>

namespace pb {

void keepFreedMemory(size_t) {
  // The C runtime's heap gives freed memory back as it sees fit; it takes no such setting.
}

}  // namespace pb
