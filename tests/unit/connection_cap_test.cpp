// Which connection goes when connections reach their cap, the budget of
// unfinished heads, and how often the log tells of it.
#include "front/http/connection_cap.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace pb::http {
namespace {

// A cap of `n` with `n` connections in it, each an entry of `entries`.
struct Full {
  explicit Full(uint64_t n) : cap(n, clock) {
    for (uint64_t i = 0; i < n; ++i) join();
  }
  CapEntry& join() {
    CapEntry& e = entries.emplace_back();
    std::vector<CapEntry*> none;
    EXPECT_EQ(cap.makeRoom(none), ConnectionCap::Room::Free);
    cap.join(e);
    return e;
  }
  void report(CapEntry& e, Standing s, uint64_t bytes = 0, bool waitBegan = false) {
    cap.update(e, s, bytes, waitBegan, named);
  }
  // The entry named to make room, or null; `room` the answer.
  CapEntry* victim(ConnectionCap::Room* room = nullptr) {
    named.clear();
    const ConnectionCap::Room r = cap.makeRoom(named);
    if (room) *room = r;
    return named.empty() ? nullptr : named.back();
  }
  ManualClock clock{0, 0};
  ConnectionCap cap;
  std::deque<CapEntry> entries;  // never moves an entry
  std::vector<CapEntry*> named;
};

TEST(ConnectionCap, LeavesTheReserveOfTheDescriptorLimit) {
  const struct {
    uint64_t limit;
    uint64_t cap;
  } cases[] = {
      {1024, 1024 - kDescriptorReserve},
      {64, 64 - kDescriptorReserve},
      {kDescriptorReserve + 2, 2},
      {kDescriptorReserve + 1, 1},
      {kDescriptorReserve, 1},
      {0, 1},
      {UINT64_MAX, UINT64_MAX - kDescriptorReserve},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(connectionCap(c.limit), c.cap);
  }
}

TEST(ConnectionCap, RoomIsFreeBelowTheCap) {
  Full f(3);
  EXPECT_EQ(f.cap.count(), 3u);
  f.cap.leave(f.entries[1]);
  ConnectionCap::Room room;
  EXPECT_EQ(f.victim(&room), nullptr);
  EXPECT_EQ(room, ConnectionCap::Room::Free);
}

// The connection that has waited longest without a complete head goes; bytes
// of a head that trickles in do not make its wait younger, an answered request does.
TEST(ConnectionCap, TheLongestWaitGoesFirst) {
  Full f(4);
  f.report(f.entries[0], Standing::Waiting, 4096, false);  // a byte a minute
  f.report(f.entries[1], Standing::Busy);
  f.report(f.entries[1], Standing::Waiting, 0, true);  // answered, waits again
  f.report(f.entries[2], Standing::Waiting, 0, true);  // answered within one round

  ConnectionCap::Room room;
  EXPECT_EQ(f.victim(&room), &f.entries[0]);
  EXPECT_EQ(room, ConnectionCap::Room::Coming);
  // Nothing more is named while the named one has yet to go.
  EXPECT_EQ(f.victim(&room), nullptr);
  EXPECT_EQ(room, ConnectionCap::Room::Coming);
  EXPECT_EQ(f.cap.count(), 4u);
  EXPECT_TRUE(f.cap.leave(f.entries[0]));
  EXPECT_EQ(f.victim(&room), nullptr);
  EXPECT_EQ(room, ConnectionCap::Room::Free);

  f.join();
  std::vector<const CapEntry*> order;
  for (int i = 0; i < 4; ++i) {
    CapEntry* v = f.victim();
    ASSERT_NE(v, nullptr);
    order.push_back(v);
    f.cap.leave(*v);
    f.join();
  }
  const std::vector<const CapEntry*> want = {&f.entries[3], &f.entries[1], &f.entries[2], &f.entries[4]};
  EXPECT_EQ(order, want);
}

TEST(ConnectionCap, BusyConnectionsStayAndStreamsGoLast) {
  Full f(3);
  f.report(f.entries[0], Standing::Streaming);
  f.report(f.entries[1], Standing::Busy);
  f.report(f.entries[2], Standing::Streaming);

  // Streams go only when nothing else can, the oldest first.
  EXPECT_EQ(f.victim(), &f.entries[0]);
  EXPECT_EQ(f.entries[0].namedAs(), Standing::Streaming);
  f.cap.leave(f.entries[0]);
  CapEntry& fresh = f.join();
  EXPECT_EQ(f.victim(), &fresh);
  f.cap.leave(fresh);
  f.join();
  f.report(f.entries.back(), Standing::Busy);
  EXPECT_EQ(f.victim(), &f.entries[2]);
  f.cap.leave(f.entries[2]);
  f.join();
  f.report(f.entries.back(), Standing::Busy);

  // All busy: nothing can go until one stops being busy.
  ConnectionCap::Room room;
  EXPECT_EQ(f.victim(&room), nullptr);
  EXPECT_EQ(room, ConnectionCap::Room::None);
  f.report(f.entries[1], Standing::Waiting, 0, true);
  EXPECT_EQ(f.victim(&room), &f.entries[1]);
}

// A connection named while waiting that has meanwhile read a whole head is
// kept: it counts again, and another is named in its place.
TEST(ConnectionCap, ANamedConnectionNowBusyIsReprieved) {
  Full f(2);
  CapEntry* v = f.victim();
  ASSERT_EQ(v, &f.entries[0]);
  // Reports for a named connection change nothing until the driver answers.
  f.report(*v, Standing::Waiting, 100, true);
  EXPECT_EQ(f.cap.headBytes(), 0u);
  f.cap.reprieve(*v, Standing::Busy, 0, f.named);
  EXPECT_EQ(f.cap.count(), 2u);
  EXPECT_EQ(f.victim(), &f.entries[1]);
  EXPECT_FALSE(f.cap.leave(f.entries[0]));
  EXPECT_EQ(f.cap.count(), 1u);
}

// Past the budget, the unfinished head that has waited longest goes; waiting
// connections that hold nothing are not touched.
TEST(ConnectionCap, UnfinishedHeadsStayWithinTheBudget) {
  constexpr uint64_t kHead = kUnfinishedHeadBudget / 4;
  Full f(8);
  for (int i = 1; i <= 4; ++i) f.report(f.entries[i], Standing::Waiting, kHead);
  EXPECT_TRUE(f.named.empty());
  EXPECT_EQ(f.cap.headBytes(), kUnfinishedHeadBudget);

  f.report(f.entries[5], Standing::Waiting, 1);
  ASSERT_EQ(f.named.size(), 1u);
  EXPECT_EQ(f.named[0], &f.entries[1]);
  EXPECT_EQ(f.entries[1].namedAs(), Standing::Waiting);
  EXPECT_EQ(f.cap.headBytes(), 3 * kHead + 1);

  // One head growing past the rest names as many older ones as it takes.
  f.named.clear();
  f.report(f.entries[6], Standing::Waiting, 2 * kHead);
  ASSERT_EQ(f.named.size(), 2u);
  EXPECT_EQ(f.named[0], &f.entries[2]);
  EXPECT_EQ(f.named[1], &f.entries[3]);
  EXPECT_LE(f.cap.headBytes(), kUnfinishedHeadBudget);

  // A head that completes stops counting.
  f.named.clear();
  f.report(f.entries[6], Standing::Busy, 2 * kHead);
  EXPECT_EQ(f.cap.headBytes(), kHead + 1);
  // Closing one for the budget is no closing for room.
  for (CapEntry* e : {&f.entries[1], &f.entries[2], &f.entries[3]}) EXPECT_TRUE(f.cap.leave(*e));
  EXPECT_EQ(f.cap.takeLogLine(), std::nullopt);
}

// The line tells of every connection closed for room, at most once a second.
TEST(ConnectionCap, TheLogLineComesAtMostOnceASecond) {
  Full f(2);
  EXPECT_EQ(f.cap.logDueNanos(), std::nullopt);
  EXPECT_EQ(f.cap.takeLogLine(), std::nullopt);
  auto closeOne = [&f] {
    CapEntry* v = f.victim();
    ASSERT_NE(v, nullptr);
    f.cap.leave(*v);
    f.join();
  };

  closeOne();
  EXPECT_EQ(f.cap.takeLogLine(), "connection limit 2 reached: closed 1 idle connections");
  const int64_t first = f.clock.monotonicNanos();
  closeOne();
  closeOne();
  f.clock.advance(kRoomLogIntervalNanos - 1);
  EXPECT_EQ(f.cap.takeLogLine(), std::nullopt);
  EXPECT_EQ(f.cap.logDueNanos(), first + kRoomLogIntervalNanos);
  closeOne();
  f.clock.advance(1);
  EXPECT_EQ(f.cap.takeLogLine(), "connection limit 2 reached: closed 3 idle connections");
  EXPECT_EQ(f.cap.takeLogLine(), std::nullopt);
  EXPECT_EQ(f.cap.logDueNanos(), std::nullopt);

  // After a quiet spell the next closing is told at once.
  f.clock.advance(10 * kRoomLogIntervalNanos);
  closeOne();
  EXPECT_EQ(f.cap.takeLogLine(), "connection limit 2 reached: closed 1 idle connections");
}

}  // namespace
}  // namespace pb::http
