// Readiness of a loop's sockets (epoll, edge-triggered, each socket registered
// once for both directions) and the loop's wake-up: one eventfd that any thread
// may poke to bring the loop out of its wait.
#pragma once

#include <pagebridge/base/result.h>

#include <cstdint>

namespace pb::http {

class Readiness {
 public:
  Readiness() = default;
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  Status open();
  // Watches `fd` for input, room to write and the peer's hang-up; events carry `tag`.
  Status add(int fd, void* tag);

  struct Event {
    void* tag;  // null for the wake-up
    bool readable;
    bool writable;
    bool hungUp;
  };
  // Waits up to `timeoutMillis` (-1: no limit) for events; returns how many.
  int wait(Event* out, int max, int timeoutMillis);
  // From any thread: makes the loop's wait return with a null-tagged event.
  void wake();

 private:
  int epollFd_ = -1;
  int wakeFd_ = -1;
};

}  // namespace pb::http
