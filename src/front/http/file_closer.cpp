#include "front/http/file_closer.h"

#include <unistd.h>

namespace pb::http {
namespace {

thread_local std::vector<int>* tCloses = nullptr;

}  // namespace

void closeFile(int fd) {
  if (fd < 0) return;
  if (tCloses) {
    tCloses->push_back(fd);
    return;
  }
  ::close(fd);
}

void collectClosesInto(std::vector<int>* list) { tCloses = list; }

}  // namespace pb::http
