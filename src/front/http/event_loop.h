// The driver that serves connections: each loop thread waits on its own
// readiness set and moves bytes between its sockets and their protocols
// (protocol.h), never blocking in a socket call. Every connection is served to
// its end here, bodies, refusals, streams and the linger before a close
// included, so no request needs a thread of its own. A round receives for all
// its ready connections, lets their protocols answer, then sends, through the
// loop's submitter (submitter.h): in one system call each where io_uring is used.
#pragma once

#include <pagebridge/base/clock.h>
#include <pagebridge/base/result.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "front/http/connection_cap.h"
#include "front/http/readiness.h"
#include "front/http/response.h"
#include "front/http/submitter.h"

namespace pb::http {

// The cap on connections shared by the acceptor and every loop of the process:
// the rule of connection_cap.h behind a lock, the acceptor's wait for room, and
// the requests that carry each connection named for closing to its own loop,
// which alone may close it.
class SharedCap {
 public:
  explicit SharedCap(uint64_t cap, const Clock& clock = systemClock());
  SharedCap(const SharedCap&) = delete;
  SharedCap& operator=(const SharedCap&) = delete;

  // For the one acceptor, before it takes a connection: returns once there is
  // room, after asking the loops to close what the cap names, and writes the
  // log line when one falls due meanwhile.
  void awaitRoom();
  // Writes the log line if it is due; returns the milliseconds until the next
  // one may be, or -1 when there is nothing to tell.
  int flushLog();
  uint64_t count();

 private:
  friend class EventLoop;
  void join(CapEntry& e);
  void update(CapEntry& e, Standing s, uint64_t headBytes, bool waitBegan);
  bool leave(CapEntry& e);
  void reprieve(CapEntry& e, Standing s, uint64_t headBytes);
  // After the lock is let go: asks the owners of `named` to close them.
  static void requestCloses(const std::vector<CapEntry*>& named);
  void changed();

  std::mutex m_;
  std::condition_variable roomChanged_;
  bool acceptorWaits_ = false;
  const Clock& clock_;
  ConnectionCap cap_;
};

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
  friend class SharedCap;
  void run();
  void takeWakes();
  // From any thread: the cap named `c` for closing.
  void postClose(Connection* c);
  void closeNamed(Connection* c);
  // Tells the cap how `c` stands, when that has changed since it was last told.
  void report(Connection* c);
  void freeIfDone(Connection* c);
  void enqueue(Connection* c);
  void serveRound();
  void receiveAll();
  void sendAll();
  void sendDirectly(Connection* c);
  void settle(Connection* c);
  void end(Connection* c);
  void dropInput(Connection* c);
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
  std::deque<Connection*> lingering_;  // in order of their deadlines, all kLingerMillis from their start
  std::vector<Connection*> dead_;

  // Streams woken and connections named for closing from other threads, taken
  // by the loop after the eventfd pokes it.
  std::mutex wakeMutex_;
  std::vector<std::shared_ptr<WakeToken>> woken_;
  std::vector<Connection*> named_;
  friend struct WakePoster;
};

}  // namespace pb::http
