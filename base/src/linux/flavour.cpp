#include "posix/flavour.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace pb::flavour {

int makeCloseOnExecPipe(int fds[2]) {
  // At once: a fork on another thread never sees the ends without close-on-exec.
  return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
}

int inheritedDescriptorCeiling() {
  return 0;  // close_range needs none
}

void closeInheritedDescriptors(int keep, int) {
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

void nameThread(std::thread& thread, const char* name) {
  ::pthread_setname_np(thread.native_handle(), name);
}

}  // namespace pb::flavour
