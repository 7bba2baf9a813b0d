#include "front/http/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <semaphore>
#include <string>
#include <thread>

#include "front/http/file_closer.h"
#include "front/http/server.h"
#include "process/log.h"

namespace pb::http {
namespace {

constexpr int kEventsPerWait = 64;
constexpr size_t kKeptBatchBytes = 65536;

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
  // The ring is made on the loop's own thread, which alone may use it, and
  // before serving starts, so the process's descriptors stay the same from then on.
  std::binary_semaphore made{0};
  std::thread([this, &made] {
    ring_ = IoRing::create(kEventsPerWait);
    made.release();
    run();
  }).detach();
  made.acquire();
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
    // The room a busy spell gathered its answers in is given back after a quiet second.
    const bool holdsRoom = batch_.bytes.capacity() > kKeptBatchBytes;
    int n = ::epoll_wait(epollFd_, events, kEventsPerWait, holdsRoom ? 1000 : -1);
    if (n == 0 && holdsRoom) std::string().swap(batch_.bytes);
    if (n <= 0) continue;  // EINTR; the set itself cannot fail once made
    if (ring_) {
      serveRound(events, n);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      auto* conn = static_cast<Connection*>(events[i].data.ptr);
      finish(conn, conn->resume(events[i].events));
    }
  }
}

void EventLoop::serveRound(epoll_event* events, int count) {
  receiveAll(events, count);
  collectClosesInto(&closes_);
  for (int i = 0; i < count; ++i) {
    auto* conn = static_cast<Connection*>(events[i].data.ptr);
    Connection::Step step = conn->resume(0, &batch_);
    if (step == Connection::Step::Close && conn->inBatch()) {
      // Its last answers are still in the batch.
      conn->closeAfterBatch();
      continue;
    }
    if (step == Connection::Step::Blocking && conn->inBatch()) {
      std::erase(batch_.conns, conn);
      conn->leaveBatch();
    }
    finish(conn, step);
  }
  collectClosesInto(nullptr);
  sendAll();
}

void EventLoop::receiveAll(epoll_event* events, int count) {
  size_t rooms[kEventsPerWait] = {};
  auto report = [&](uint64_t tag, int result) {
    static_cast<Connection*>(events[tag].data.ptr)->received(result, rooms[tag]);
    rooms[tag] = 0;
  };
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    auto* conn = static_cast<Connection*>(events[i].data.ptr);
    conn->noteEvents(events[i].events);
    size_t room = 0;
    char* at = ok ? conn->receiveSpace(&room) : nullptr;
    if (!at) continue;  // the connection reads for itself when it resumes
    if (ring_->full() && !(ok = ring_->run(report))) continue;
    rooms[i] = room;
    ring_->recv(conn->fd(), at, room, static_cast<uint64_t>(i));
  }
  if (ok) ok = ring_->run(report);
  if (!ok) {
    // What the unreported receives took is unknown, so those connections cannot go on.
    for (int i = 0; i < count; ++i) {
      if (rooms[i] > 0) static_cast<Connection*>(events[i].data.ptr)->received(-EIO, rooms[i]);
    }
    ring_.reset();
  }
}

void EventLoop::sendAll() {
  std::vector<Connection*>& conns = batch_.conns;
  size_t closed = 0;  // closes_ taken care of
  if (ring_ && (conns.size() >= 2 || !closes_.empty())) {
    // Connections are aligned, so their tags are even; closes are tagged 1 and,
    // like close(2) after a read, their results are not used.
    auto report = [](uint64_t tag, int result) {
      if ((tag & 1) == 0) reinterpret_cast<Connection*>(tag)->batchSent(result);
    };
    bool ran = true;
    for (Connection* conn : conns) {
      const char* at = nullptr;
      size_t length = 0;
      if (!conn->batchedOutput(&at, &length)) continue;
      if (ring_->full() && !(ran = ring_->run(report))) break;
      ring_->send(conn->fd(), at, length, 0, reinterpret_cast<uint64_t>(conn));
    }
    for (; ran && closed < closes_.size(); ++closed) {
      if (ring_->full() && !(ran = ring_->run(report))) break;
      ring_->close(closes_[closed], 1);
    }
    if (ran) ran = ring_->run(report);
    if (!ran) {
      // Closes handed to a failed ring are left alone: closing again could hit
      // a file another thread has opened under the same number since.
      ring_.reset();
    }
    // Connections the ring did not report on count as broken.
    for (Connection* conn : conns) {
      if (conn->inBatch()) conn->batchSent(-EIO);
    }
  } else {
    for (Connection* conn : conns) conn->sendBatchedDirectly();
  }
  for (; closed < closes_.size(); ++closed) ::close(closes_[closed]);
  closes_.clear();
  for (Connection* conn : conns) {
    if (conn->doneAfterBatch()) delete conn;
  }
  conns.clear();
  batch_.bytes.clear();
}

void EventLoop::finish(Connection* conn, Connection::Step step) {
  switch (step) {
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

}  // namespace pb::http
