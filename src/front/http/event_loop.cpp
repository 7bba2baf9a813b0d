#include "front/http/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "front/http/server.h"
#include "process/log.h"

namespace pb::http {
namespace {

constexpr int kEventsPerWait = 64;

void* ownThread(void* arg) {
  std::unique_ptr<Connection> conn(static_cast<Connection*>(arg));
  conn->run();
  return nullptr;
}

}  // namespace

Status serveOnOwnThread(std::unique_ptr<Connection> conn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kConnectionStackBytes);
  pthread_t thread;
  int err = ::pthread_create(&thread, &attr, ownThread, conn.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return Error{"start connection thread: " + systemReason(err), err};
  conn.release();
  return Ok{};
}

Status EventLoop::start() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return Error{"epoll_create1: " + systemReason(errno), errno};
  std::thread([this] { run(); }).detach();
  return Ok{};
}

Status EventLoop::adopt(std::unique_ptr<Connection> conn) {
  epoll_event ev{};
  // Edge-triggered, both directions, registered once: a connection never needs re-arming.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = conn.get();
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, conn->fd(), &ev) != 0) {
    return Error{"epoll_ctl: " + systemReason(errno), errno};
  }
  conn.release();
  return Ok{};
}

void EventLoop::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    int n = ::epoll_wait(epollFd_, events, kEventsPerWait, -1);
    if (n < 0) continue;  // EINTR; the set itself cannot fail once made
    for (int i = 0; i < n; ++i) {
      auto* conn = static_cast<Connection*>(events[i].data.ptr);
      switch (conn->resume(events[i].events)) {
        case Connection::Step::Wait:
          break;
        case Connection::Step::Close:
          delete conn;
          break;
        case Connection::Step::Blocking: {
          ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, conn->fd(), nullptr);
          std::unique_ptr<Connection> owned(conn);
          if (!owned->makeBlocking()) break;
          if (Status started = serveOnOwnThread(std::move(owned)); !started) {
            stdLogf("http: %s", started.error().message.c_str());
          }
          break;
        }
      }
    }
  }
}

}  // namespace pb::http
