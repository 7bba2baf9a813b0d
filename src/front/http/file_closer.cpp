#include "front/http/file_closer.h"

#include <unistd.h>

namespace pb::http {
namespace {

thread_local std::vector<int>* tCloses = nullptr;

// ThreadSanitizer follows descriptors through the close calls it sees. A close
// the kernel makes for the ring would leave it pairing a number, once reused,
// with the old file and reporting races that are not there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPutOff = false;
#else
constexpr bool kPutOff = true;
#endif

}  // namespace

void closeFile(int fd) {
  if (fd < 0) return;
  if (kPutOff && tCloses) {
    tCloses->push_back(fd);
    return;
  }
  ::close(fd);
}

void collectClosesInto(std::vector<int>* list) { tCloses = list; }

}  // namespace pb::http
