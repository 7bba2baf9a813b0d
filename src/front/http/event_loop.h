// The threads that serve connections: each waits on its own epoll set for its
// connections' readiness and runs their requests (parsing, the handler and the
// first attempt to write) without ever blocking in a socket call. Where the
// kernel offers an io_uring, each round makes the receives of all its ready
// connections in one system call, and sends all their answers, closing the
// files read for them, in one more.
// Output that does not fit at once is written as the socket drains; a
// connection that must wait on the client in ways the loop does not (a request
// body, a refused request's last words) is handed to a thread of its own.
#pragma once

#include <sys/epoll.h>

#include <memory>
#include <vector>

#include "front/http/connection.h"
#include "front/http/io_ring.h"
#include "process/result.h"

namespace pb::http {

class EventLoop {
 public:
  explicit EventLoop(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Creates the epoll set and starts the loop's thread.
  Status start();
  // Takes `conn` (non-blocking socket, useEvents set) into the loop. Safe from
  // any thread. On failure the connection has been closed.
  Status adopt(std::unique_ptr<Connection> conn);
  const Handler& handler() const { return *handler_; }

 private:
  void run();
  // One round over `count` ready connections.
  void serveRound(epoll_event* events, int count);
  void receiveAll(epoll_event* events, int count);
  void sendAll();
  void finish(Connection* conn, Connection::Step step);

  std::shared_ptr<const Handler> handler_;
  int epollFd_ = -1;
  // Null where the kernel offers none.
  std::unique_ptr<IoRing> ring_;
  OutputBatch batch_;
  std::vector<int> closes_;  // files the round's handlers finished with
};

// Serves `conn` on a new detached thread with a small stack, blocking, until it
// ends. False (and the connection closed) if no thread could be started.
Status serveOnOwnThread(std::unique_ptr<Connection> conn);

}  // namespace pb::http
