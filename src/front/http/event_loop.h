// The driver that serves connections: each loop thread waits on its own
// readiness set and moves bytes between its sockets and their protocols
// (protocol.h), never blocking in a socket call. Every connection is served to
// its end here, bodies, refusals, streams and the linger before a close
// included, so no request needs a thread of its own. A round receives for all
// its ready connections, lets their protocols answer, then sends, through the
// loop's submitter (submitter.h): in one system call each where io_uring is used.
#pragma once

#include <pagebridge/base/result.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "front/http/readiness.h"
#include "front/http/response.h"
#include "front/http/shared_cap.h"
#include "front/http/submitter.h"

namespace pb::http {

class EventLoop {
 public:
  EventLoop(std::shared_ptr<const Handler> handler, IoMode io, SharedCap& cap);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Opens the readiness set and starts the loop's thread.
  Status start();
  // Serves the connected non-blocking socket `fd` until it ends. Safe from any
  // thread. On failure `fd` has been closed.
  Status adopt(int fd, std::string remoteAddr, uint16_t localPort);
  // Which submitter the loop ended up with: "ring" or "plain".
  const char* ioName() const { return ioName_; }

  struct Connection;
  struct WakeToken;

 private:
  void run();
  void takeWakes();
  // From any thread: the cap named `c` for closing.
  void postClose(Connection* c);
  void closeNamed(Connection* c);
  // Tells the cap how `c` stands, when that has changed since it was last told.
  void report(Connection* c);
  void enqueue(Connection* c);
  void serveRound();
  void receiveAll();
  void sendAll();
  void sendDirectly(Connection* c);
  void settle(Connection* c);
  void end(Connection* c);
  void dropInput(Connection* c);
  // The one path that ends a connection, whatever its life: the socket is
  // closed and the connection is freed at the end of the round, or once the
  // cap's close request for it has been taken.
  void closeConnection(Connection* c);
  void expireLingers();
  void attachStream(Connection* c);

  std::shared_ptr<const Handler> handler_;
  IoMode io_;
  SharedCap& cap_;
  const char* ioName_ = "plain";
  Readiness readiness_;
  std::unique_ptr<Submitter> submitter_;
  std::vector<Connection*> round_;
  std::vector<Connection*> runnable_;
  std::list<Connection*> lingering_;  // in order of their deadlines, all kLingerMillis from their start
  std::vector<Connection*> ended_;    // freed at the end of the round

  // Streams woken and connections named for closing from other threads, taken
  // by the loop after the eventfd pokes it.
  std::mutex wakeMutex_;
  std::vector<std::shared_ptr<WakeToken>> woken_;
  std::vector<Connection*> named_;
  friend struct WakePoster;
};

}  // namespace pb::http
