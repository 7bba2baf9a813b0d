// What the pipe's ownership is on every system; each system's body opens,
// reads and closes its own kind of ends (closeAll).
#include <pagebridge/base/inbound_pipe.h>

#include <utility>

namespace pb {

InboundPipe::~InboundPipe() {
  closeAll();
}

InboundPipe::InboundPipe(InboundPipe&& other) noexcept
    : readFd_(std::exchange(other.readFd_, -1)),
      writeFd_(std::exchange(other.writeFd_, -1)),
      stopReadFd_(std::exchange(other.stopReadFd_, -1)),
      stopWriteFd_(std::exchange(other.stopWriteFd_, -1)),
      stopping_(other.stopping_) {}

InboundPipe& InboundPipe::operator=(InboundPipe&& other) noexcept {
  if (this != &other) {
    closeAll();
    readFd_ = std::exchange(other.readFd_, -1);
    writeFd_ = std::exchange(other.writeFd_, -1);
    stopReadFd_ = std::exchange(other.stopReadFd_, -1);
    stopWriteFd_ = std::exchange(other.stopWriteFd_, -1);
    stopping_ = other.stopping_;
  }
  return *this;
}

}  // namespace pb
