// A queue's pieces as the system's gathered-send pieces, for every driver that
// sends them in one call (the epoll loops' sendmsg, the Asio loop's buffers).
#include <sys/uio.h>

#include <cstddef>

#include "front/http/output_queue.h"

namespace pb::http {

int OutputQueue::gather(iovec* out, int max) const {
  int n = 0;
  forEachPiece(max, [&](const char* data, size_t size) { out[n++] = {const_cast<char*>(data), size}; });
  return n;
}

}  // namespace pb::http
