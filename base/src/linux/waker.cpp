/*
 * Keeps a wake-up pending in an eventfd counter: raises add up until a single clear resets them
 * all.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "../folder_watch_parts.h"

namespace pb::watch_parts {

// One eventfd both ways.
Waker::Waker() : readFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), writeFd_(readFd_) {}

Waker::~Waker() {
  // writeFd_ holds the same number, so closing it too could hit a descriptor reused elsewhere.
  if (readFd_ >= 0) ::close(readFd_);
}

void Waker::raise() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(writeFd_, &one, sizeof one);
}

void Waker::clear() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(readFd_, &count, sizeof count);
}

}  // namespace pb::watch_parts
