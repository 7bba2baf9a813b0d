/*
 * Keeps the count of connections under a cap and the bytes of unfinished heads under a budget by
 * naming entries for the driver to close. Waiting and streaming entries sit in two intrusive
 * lists, oldest first, so a victim comes from the front. A named entry leaves its list and its
 * bytes leave the total, but it stays in the count until leave(), or returns to normal through
 * reprieve().
 */
#include "front/http/connection_cap.h"

namespace pb::http {

uint64_t connectionCap(uint64_t descriptorLimit) {
  // The comparison comes first because the unsigned subtraction would wrap for small limits: 1024
  // gives 992, 20 gives 1.
  return descriptorLimit > kDescriptorReserve + 1 ? descriptorLimit - kDescriptorReserve : 1;
}

ConnectionCap::ConnectionCap(uint64_t cap, const Clock& clock) : cap_(cap == 0 ? 1 : cap), clock_(clock) {}

ConnectionCap::List* ConnectionCap::listOf(Standing s) {
  switch (s) {
    case Standing::Waiting:
      return &waiting_;
    case Standing::Streaming:
      return &streams_;
    case Standing::Busy:
      break;
  }
  return nullptr;
}

void ConnectionCap::link(CapEntry& e) {
  List* list = listOf(e.standing_);
  if (!list) return;
  e.prev_ = list->last;
  e.next_ = nullptr;
  (list->last ? list->last->next_ : list->first) = &e;
  list->last = &e;
}

void ConnectionCap::unlink(CapEntry& e) {
  List* list = listOf(e.standing_);
  if (!list) return;
  (e.prev_ ? e.prev_->next_ : list->first) = e.next_;
  (e.next_ ? e.next_->prev_ : list->last) = e.prev_;
  e.prev_ = e.next_ = nullptr;
}

ConnectionCap::Room ConnectionCap::makeRoom(std::vector<CapEntry*>& named) {
  if (count_ < cap_) return Room::Free;
  // One departure is awaited at a time, so repeated asks do not name further victims.
  if (namedCount_ > 0) return Room::Coming;
  CapEntry* victim = waiting_.first ? waiting_.first : streams_.first;
  if (!victim) return Room::None;
  name(*victim, true, named);
  return Room::Coming;
}

void ConnectionCap::join(CapEntry& e) {
  e.standing_ = Standing::Waiting;
  e.headBytes_ = 0;
  e.counted_ = true;
  e.named_ = false;
  ++count_;
  link(e);
}

void ConnectionCap::update(CapEntry& e, Standing s, uint64_t headBytes, bool waitBegan,
                           std::vector<CapEntry*>& named) {
  if (!e.counted_ || e.named_) return;
  if (s != Standing::Waiting) headBytes = 0;
  headBytes_ = headBytes_ - e.headBytes_ + headBytes;
  e.headBytes_ = headBytes;
  // A Waiting entry that merely reports more bytes keeps its place; only a new standing or a new
  // wait moves it to the tail.
  if (s != e.standing_ || (waitBegan && s == Standing::Waiting)) {
    unlink(e);
    e.standing_ = s;
    link(e);
  }
  enforceBudget(named);
}

void ConnectionCap::enforceBudget(std::vector<CapEntry*>& named) {
  // The heads that have waited longest go first, so a head that keeps growing cannot push out newer ones.
  CapEntry* e = waiting_.first;
  while (headBytes_ > kUnfinishedHeadBudget && e) {
    // Read before name(), whose unlink() clears next_.
    CapEntry* next = e->next_;
    if (e->headBytes_ > 0) name(*e, false, named);
    e = next;
  }
}

void ConnectionCap::name(CapEntry& e, bool forRoom, std::vector<CapEntry*>& named) {
  // Must run before standing_ becomes Busy, since unlink() finds the list through standing_.
  unlink(e);
  headBytes_ -= e.headBytes_;
  e.headBytes_ = 0;
  e.named_ = true;
  e.forRoom_ = forRoom;
  e.namedAs_ = e.standing_;
  // Out of every list until the driver answers: closed, or reprieved.
  e.standing_ = Standing::Busy;
  ++namedCount_;
  named.push_back(&e);
}

bool ConnectionCap::leave(CapEntry& e) {
  if (!e.counted_) return false;
  e.counted_ = false;
  --count_;
  if (e.named_) {
    --namedCount_;
    // A reprieved connection never gets here as named, so the log counts only those that left.
    if (e.forRoom_) ++closedForRoom_;
    e.named_ = false;
    return true;
  }
  unlink(e);
  headBytes_ -= e.headBytes_;
  e.headBytes_ = 0;
  return false;
}

void ConnectionCap::reprieve(CapEntry& e, Standing s, uint64_t headBytes, std::vector<CapEntry*>& named) {
  if (!e.counted_ || !e.named_) return;
  e.named_ = false;
  --namedCount_;
  // named_ is already cleared, or update() would return early. The entry is Busy with no bytes
  // here, so it joins the tail of its new list.
  update(e, s, headBytes, true, named);
}

std::optional<std::string> ConnectionCap::takeLogLine() {
  const std::optional<int64_t> due = logDueNanos();
  const int64_t now = clock_.monotonicNanos();
  // With no earlier line, the due time is a clock reading taken just before `now`, so the first
  // line goes out at once.
  if (!due || now < *due) return std::nullopt;
  std::string line = "connection limit " + std::to_string(cap_) + " reached: closed " +
                     std::to_string(closedForRoom_) + " idle connections";
  closedForRoom_ = 0;
  lastLogNanos_ = now;
  return line;
}

std::optional<int64_t> ConnectionCap::logDueNanos() const {
  if (closedForRoom_ == 0) return std::nullopt;
  if (!lastLogNanos_) return clock_.monotonicNanos();
  return *lastLogNanos_ + kRoomLogIntervalNanos;
}

}  // namespace pb::http
