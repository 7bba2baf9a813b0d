#include "front/http/readiness.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace pb::http {

Readiness::~Readiness() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

Status Readiness::open() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return Error{"epoll_create1: " + systemReason(errno), errno};
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return Error{"eventfd: " + systemReason(errno), errno};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0)
    return Error{"epoll_ctl: " + systemReason(errno), errno};
  return Ok{};
}

Status Readiness::add(int fd, void* tag) {
  epoll_event ev{};
  // Edge-triggered, both directions, registered once: a connection never needs re-arming.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = tag;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0)
    return Error{"epoll_ctl: " + systemReason(errno), errno};
  return Ok{};
}

int Readiness::wait(Event* out, int max, int timeoutMillis) {
  epoll_event events[64];
  if (max > 64) max = 64;
  const int n = ::epoll_wait(epollFd_, events, max, timeoutMillis);
  if (n <= 0) return 0;  // EINTR or the time-out; the set itself cannot fail once made
  for (int i = 0; i < n; ++i) {
    const uint32_t e = events[i].events;
    if (events[i].data.ptr == nullptr) {
      uint64_t count = 0;
      // Level-triggered: reading the count re-arms it.
      [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
    }
    out[i] = {events[i].data.ptr, (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
              (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0, (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
  }
  return n;
}

void Readiness::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace pb::http
