// The cap on connections shared by the acceptor and every loop of the process,
// whatever the driver: the rule of connection_cap.h behind a lock, the
// acceptor's wait for room, and the requests that carry each connection named
// for closing to its owner, whose loop alone may close it.
#pragma once

#include <pagebridge/base/clock.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "front/http/connection_cap.h"
#include "front/http/protocol.h"

namespace pb::http {

// A driver's connection as the shared cap reaches it (CapEntry::owner).
class CapOwner {
 public:
  // The cap named this connection for closing. Called from any thread, the
  // cap's lock not held. The driver closes it on its own loop if it still
  // stands as when named (CapEntry::namedAs()) and has begun no new wait since
  // it last reported, else reprieves it; either way it keeps the connection
  // allocated until this request has been taken, even if it closed meanwhile.
  virtual void closeForRoom() = 0;

 protected:
  ~CapOwner() = default;
};

// How a connection stands, as its driver tells the cap: its standing, the
// bytes its unfinished head holds, and ServerProtocol::waitsBegun().
struct CapReport {
  Standing standing = Standing::Waiting;
  uint64_t headBytes = 0;
  uint64_t waitsBegun = 1;
};

// How the connection served by `p` stands; one that lingers after its last
// answer is busy ending and holds no head.
CapReport capReport(const ServerProtocol& p, bool lingering);

class SharedCap {
 public:
  explicit SharedCap(uint64_t cap, const Clock& clock = systemClock());
  SharedCap(const SharedCap&) = delete;
  SharedCap& operator=(const SharedCap&) = delete;

  // For the one acceptor, before it takes a connection: returns once there is
  // room, after asking the owners to close what the cap names, and writes the
  // log line when one falls due meanwhile.
  void awaitRoom();
  // Writes the log line if it is due; returns the milliseconds until the next
  // one may be, or -1 when there is nothing to tell.
  int flushLog();
  uint64_t count();

  // The driver's side, as ConnectionCap's of the same names. join() comes
  // before the connection's loop can see it, once awaitRoom() has returned,
  // with `e.owner` set. Connections that update() or reprieve() name are asked
  // to close (CapOwner::closeForRoom) before these return. leave() is true when
  // the connection had been named and its close request has yet to be taken.
  void join(CapEntry& e);
  void update(CapEntry& e, Standing s, uint64_t headBytes, bool waitBegan);
  bool leave(CapEntry& e);
  void reprieve(CapEntry& e, Standing s, uint64_t headBytes);

  // A driver's report: tells the cap how the connection stands `now` when that
  // differs from `told`, what it last told, which then becomes `now`.
  void report(CapEntry& e, CapReport& told, const CapReport& now);
  // The close request for `e` has reached its loop: true when the connection
  // stands as when named and has begun no wait since `told`, and the driver is
  // to close it now; else it is reprieved as it stands `now`, and `told` updated.
  bool answerClose(CapEntry& e, CapReport& told, const CapReport& now);

 private:
  // After the lock is let go: asks the owners of `named` to close them.
  static void requestCloses(const std::vector<CapEntry*>& named);
  void changed();

  std::mutex m_;
  std::condition_variable roomChanged_;
  bool acceptorWaits_ = false;
  const Clock& clock_;
  ConnectionCap cap_;
};

}  // namespace pb::http
