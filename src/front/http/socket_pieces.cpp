// A queue's pieces as POSIX's gathered-send pieces, for the epoll loops' sendmsg
// (the Asio loop takes them as its own buffers, on every system).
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
