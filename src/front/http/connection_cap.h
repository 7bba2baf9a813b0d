// What is done when connections run short of descriptors: the process-wide
// count of connections against their cap, which connection goes to make room
// for a new one, the memory that unfinished request heads may hold in all, and
// the log line that tells of it. Pure bookkeeping, without I/O or locks, so
// that every driver keeps the same rule: it reports how each connection
// stands, asks before taking a new one, and closes what it is told to.
#pragma once

#include <pagebridge/base/clock.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pb::http {

// Descriptors kept from connections for the helper's own files (the
// watchdog's reads, the alive writer, state and file reads).
inline constexpr uint64_t kDescriptorReserve = 32;
// Bytes that all unfinished request heads together may hold.
inline constexpr uint64_t kUnfinishedHeadBudget = uint64_t{64} << 20;
// The shortest time between two log lines about connections closed for room.
inline constexpr int64_t kRoomLogIntervalNanos = kNanosPerSecond;

// The connections allowed under a descriptor limit: the limit less the
// reserve, and at least one.
uint64_t connectionCap(uint64_t descriptorLimit);

// The driver's side of a connection: it closes the connection when named (shared_cap.h).
class CapOwner;

// How a connection stands when room is wanted.
enum class Standing {
  // No complete request head yet: new, between requests, or in the middle of a
  // head. Bytes arriving do not change how long it has waited.
  Waiting,
  // Its handler runs, its answer is being sent, or it is ending: never closed for room.
  Busy,
  // An open stream: closed only when nothing else can go (its client reconnects).
  Streaming,
};

// One connection as the cap sees it. The driver keeps it beside the connection
// from join() to leave() and must not move it meanwhile; `owner` is the driver's
// connection, set before join().
class CapEntry {
 public:
  CapOwner* owner = nullptr;
  // Valid once named for closing: how it stood when it was named.
  Standing namedAs() const { return namedAs_; }

 private:
  friend class ConnectionCap;
  Standing standing_ = Standing::Waiting;
  Standing namedAs_ = Standing::Waiting;
  uint64_t headBytes_ = 0;
  bool counted_ = false;
  bool named_ = false;        // named for closing; the driver has not answered yet
  bool forRoom_ = false;      // named to make room for a new connection (not for the budget)
  CapEntry* prev_ = nullptr;  // in the list of its standing (none while Busy or named)
  CapEntry* next_ = nullptr;
};

class ConnectionCap {
 public:
  // `clock` paces the log line.
  ConnectionCap(uint64_t cap, const Clock& clock);
  ConnectionCap(const ConnectionCap&) = delete;
  ConnectionCap& operator=(const ConnectionCap&) = delete;

  uint64_t cap() const { return cap_; }
  // Connections counted, those named for closing included until they leave.
  uint64_t count() const { return count_; }
  // Bytes held by unfinished heads, those named for closing left out.
  uint64_t headBytes() const { return headBytes_; }

  enum class Room {
    Free,    // a new connection may be taken now
    Coming,  // connections named for closing will make room once they leave
    None,    // every connection is busy: room comes when one leaves or stops being busy
  };
  // Asked before a new connection is taken. At the cap, names the connection
  // that has waited longest without a complete head, or else the oldest stream,
  // appending it to `named`; the driver closes it and the next ask finds room.
  Room makeRoom(std::vector<CapEntry*>& named);

  // A new connection, counted as Waiting from now. Only after makeRoom() gave Free.
  void join(CapEntry& e);
  // How a counted connection stands now and the bytes its unfinished head holds
  // (counted while Waiting). `waitBegan`: it has answered since the last report
  // and waits again, so its wait counts from now. While unfinished heads hold
  // more than kUnfinishedHeadBudget, the one that has waited longest is named
  // in `named`. An entry named for closing ignores reports until reprieve().
  void update(CapEntry& e, Standing s, uint64_t headBytes, bool waitBegan, std::vector<CapEntry*>& named);
  // The connection has been closed. True when it had been named for closing
  // and the driver has yet to answer that (its close request is on its way).
  bool leave(CapEntry& e);
  // Named for closing, the connection no longer stands as it did when named: it
  // stays, counted as `s` (its wait counts from now if Waiting), and may name
  // others for the budget as update() does.
  void reprieve(CapEntry& e, Standing s, uint64_t headBytes, std::vector<CapEntry*>& named);

  // "connection limit N reached: closed M idle connections" when connections
  // named for room have left since the last line and that line is at least
  // kRoomLogIntervalNanos old (M counts them all); nullopt otherwise.
  std::optional<std::string> takeLogLine();
  // When the next log line falls due on the clock's monotonic reading;
  // nullopt when there is nothing to tell.
  std::optional<int64_t> logDueNanos() const;

 private:
  struct List {
    CapEntry* first = nullptr;
    CapEntry* last = nullptr;
  };
  List* listOf(Standing s);
  void link(CapEntry& e);
  void unlink(CapEntry& e);
  void name(CapEntry& e, bool forRoom, std::vector<CapEntry*>& named);
  void enforceBudget(std::vector<CapEntry*>& named);

  uint64_t cap_;
  const Clock& clock_;
  uint64_t count_ = 0;
  uint64_t namedCount_ = 0;
  uint64_t headBytes_ = 0;
  List waiting_;                // in the order their waits began
  List streams_;                // in the order they began streaming
  uint64_t closedForRoom_ = 0;  // since the last log line
  std::optional<int64_t> lastLogNanos_;
};

}  // namespace pb::http
