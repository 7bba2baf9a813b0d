/*
 * Puts the ConnectionCap rule behind one mutex, so that the acceptor and the event loops can share
 * it. The acceptor blocks in awaitRoom() until the rule reports room, while the loops pass changes
 * in through report() and leave(), which wake it. Connections named for closing are gathered in a
 * local vector under the lock, and their owners are asked only after it is released. The owner's
 * loop settles each request through answerClose(), which either confirms the close or reprieves
 * the connection.
 */
#include "front/http/shared_cap.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "process/log.h"

namespace pb::http {

SharedCap::SharedCap(uint64_t cap, const Clock& clock) : clock_(clock), cap_(cap, clock) {}

void SharedCap::awaitRoom() {
  std::vector<CapEntry*> named;
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    named.clear();
    const ConnectionCap::Room room = cap_.makeRoom(named);
    std::optional<std::string> line = cap_.takeLogLine();
    if (line || !named.empty()) {
      // Logging and asking owners run unlocked, so the cap may change meanwhile; the loop
      // therefore starts again at makeRoom() instead of trusting `room`.
      lock.unlock();
      if (line) logf("%s", line->c_str());
      requestCloses(named);
      lock.lock();
      continue;
    }
    if (room == ConnectionCap::Room::Free) return;
    // Set under the lock that the wait releases atomically, so no changed() is missed. A spurious
    // wake-up merely runs the loop again.
    acceptorWaits_ = true;
    if (const std::optional<int64_t> due = cap_.logDueNanos()) {
      roomChanged_.wait_for(lock,
                            std::chrono::nanoseconds(std::max<int64_t>(0, *due - clock_.monotonicNanos())));
    } else {
      roomChanged_.wait(lock);
    }
    acceptorWaits_ = false;
  }
}

int SharedCap::flushLog() {
  std::optional<std::string> line;
  int waitMillis = -1;
  {
    std::lock_guard<std::mutex> lock(m_);
    line = cap_.takeLogLine();
    if (const std::optional<int64_t> due = cap_.logDueNanos()) {
      const int64_t left = *due - clock_.monotonicNanos();
      // Rounds up: 1500000 ns left gives 2 ms. Rounding down would turn the last fraction into 0
      // and have the caller spin.
      waitMillis = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
    }
  }
  if (line) logf("%s", line->c_str());
  return waitMillis;
}

uint64_t SharedCap::count() {
  std::lock_guard<std::mutex> lock(m_);
  return cap_.count();
}

// Call with m_ held, which guards acceptorWaits_.
void SharedCap::changed() {
  if (acceptorWaits_) roomChanged_.notify_one();
}

void SharedCap::join(CapEntry& e) {
  std::lock_guard<std::mutex> lock(m_);
  cap_.join(e);
}

void SharedCap::update(CapEntry& e, Standing s, uint64_t headBytes, bool waitBegan) {
  std::vector<CapEntry*> named;
  {
    std::lock_guard<std::mutex> lock(m_);
    cap_.update(e, s, headBytes, waitBegan, named);
    changed();
  }
  requestCloses(named);
}

bool SharedCap::leave(CapEntry& e) {
  std::lock_guard<std::mutex> lock(m_);
  const bool awaited = cap_.leave(e);
  changed();
  return awaited;
}

void SharedCap::reprieve(CapEntry& e, Standing s, uint64_t headBytes) {
  std::vector<CapEntry*> named;
  {
    std::lock_guard<std::mutex> lock(m_);
    cap_.reprieve(e, s, headBytes, named);
    changed();
  }
  requestCloses(named);
}

CapReport capReport(const ServerProtocol& p, bool lingering) {
  if (lingering) return {Standing::Busy, 0, p.waitsBegun()};
  return {p.standing(), p.headStorage(), p.waitsBegun()};
}

void SharedCap::report(CapEntry& e, CapReport& told, const CapReport& now) {
  if (now.standing == told.standing && now.headBytes == told.headBytes && now.waitsBegun == told.waitsBegun)
    return;
  // Must be worked out before `told` is overwritten, or it would be false every time.
  const bool waitBegan = now.waitsBegun != told.waitsBegun;
  told = now;
  update(e, now.standing, now.headBytes, waitBegan);
}

bool SharedCap::answerClose(CapEntry& e, CapReport& told, const CapReport& now) {
  // Named on what the driver last told; a head completed or an answer given since then saves it.
  if (now.standing == e.namedAs() && now.waitsBegun == told.waitsBegun) return true;
  told = now;
  reprieve(e, now.standing, now.headBytes);
  return false;
}

void SharedCap::requestCloses(const std::vector<CapEntry*>& named) {
  // A named connection stays allocated until its owner has taken the request.
  for (CapEntry* e : named) e->owner->closeForRoom();
}

}  // namespace pb::http
