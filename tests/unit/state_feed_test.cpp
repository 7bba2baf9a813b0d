#include "front/state_feed.h"

#include <gtest/gtest.h>
#include <pagebridge/contract.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/event_stream_model.h"
#include "support/helper_process.h"

namespace pb {
namespace {

using testing::EventStreamModel;
using testing::ModelEvent;
using testing::TempDir;
using testing::writeFile;

const std::string kStarting = "{\"version\":0,\"phase\":\"starting\"}";

// A clock the test moves while the feed's watcher reads it.
class SharedClock final : public Clock {
 public:
  int64_t wallNanos() const override { return mono_.load(); }
  int64_t monotonicNanos() const override { return mono_.load(); }
  void advance(int64_t nanos) { mono_ += nanos; }

 private:
  std::atomic<int64_t> mono_{1'000'000'000};
};

// Reports a change when the test says so; counts how many exist.
class FakeWatch final : public StateWatch {
 public:
  explicit FakeWatch(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~FakeWatch() override { --alive_; }
  bool wait(int64_t) override {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return interrupted_ || changes_ > 0; });
    interrupted_ = false;
    if (changes_ == 0) return false;
    --changes_;
    return true;
  }
  void interrupt() override {
    std::lock_guard<std::mutex> lock(m_);
    interrupted_ = true;
    cv_.notify_all();
  }
  void change() {
    std::lock_guard<std::mutex> lock(m_);
    ++changes_;
    cv_.notify_all();
  }

 private:
  std::atomic<int>& alive_;
  std::mutex m_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  int changes_ = 0;
};

// Waits up to 5 s for `done`.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct Fixture {
  TempDir ipc;
  SharedClock clock;
  std::atomic<int> watches{0};
  std::atomic<int> made{0};
  std::atomic<FakeWatch*> current{nullptr};  // the last made
  std::unique_ptr<StateFeed> feed = std::make_unique<StateFeed>(
      ipc / "state.json",
      [this]() -> std::unique_ptr<StateWatch> {
        ++made;
        auto watch = std::make_unique<FakeWatch>(watches);
        current = watch.get();
        return watch;
      },
      clock);
};

// What a stream's cursor gets now, as the browser reads it.
struct Taken {
  std::vector<ModelEvent> events;
  std::vector<std::string> comments;
};
Taken take(const StateFeed& feed, StateFeed::Cursor& c) {
  http::StreamOutput out(true);
  feed.appendNews(c, out);
  EventStreamModel m;
  for (const auto& p : out.pieces()) m.feed(p.shared ? *p.shared : p.bytes);
  return {m.events, m.comments};
}

// One stream's connection: what its pulls appended waits here, shared bytes
// held, until the test lets it go as a driver sends it.
struct Connection {
  StateFeed::Cursor cursor;
  std::deque<http::StreamOutput::Piece> waiting;
  EventStreamModel browser;
  bool abandoned = false;
  bool wantsRoom = false;

  void pull(const StateFeed& feed, bool room) {
    http::StreamOutput out(room);
    feed.appendNews(cursor, out);
    abandoned = out.abandoned();
    wantsRoom = out.wantsRoom();
    if (abandoned) return waiting.clear();  // dropped with the connection
    for (auto& p : out.pieces()) waiting.push_back(std::move(p));
  }
  // Sends the first `pieces` pieces waiting (all by default).
  void send(size_t pieces = SIZE_MAX) {
    while (pieces-- > 0 && !waiting.empty()) {
      const auto& p = waiting.front();
      browser.feed(p.shared ? *p.shared : p.bytes);
      waiting.pop_front();
    }
  }
  // The shared buffers waiting.
  std::vector<const std::string*> sharedWaiting() const {
    std::vector<const std::string*> out;
    for (const auto& p : waiting)
      if (p.shared) out.push_back(p.shared.get());
    return out;
  }
};

void publish(Fixture& f, int n) {
  writeFile(f.ipc / "state.json",
            "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(5000, 'p') + "\"}");
  f.feed->refreshState();
}

// The plugin's silence in seconds, and the reason the page is given past it.
constexpr double kSilence = std::chrono::duration<double>(kPluginSilence).count();
std::string olderThanSilence() {
  std::string reason = "heartbeat older than ";
  reason.append(std::to_string(kPluginSilence.count())).append(" s");
  return reason;
}
// A plugin event's data for a heartbeat older than the silence.
std::string silentEvent() {
  std::string data = R"({"alive":false,"reason":")";
  data.append(olderThanSilence()).append("\"}");
  return data;
}

TEST(PluginStatusFor, AliveUpToTheSilence) {
  struct Case {
    double age;
    PluginStatus want;
  } cases[] = {
      {0, {true, ""}},
      {kSilence - 0.1, {true, ""}},
      {kSilence, {true, ""}},
      {kSilence + 0.001, {false, olderThanSilence()}},
      {3 * kSilence, {false, olderThanSilence()}},
      {-1, {false, "no readable heartbeat"}},
      {-0.5, {false, "no readable heartbeat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    EXPECT_EQ(pluginStatusFor(c.age), c.want);
  }
}

TEST(StateFeed, WatchesOnlyWhileStreamsAreOpen) {
  Fixture f;
  EXPECT_EQ(f.made, 0);
  EXPECT_FALSE(f.feed->watching());
  auto a = f.feed->subscribe([] {});
  auto b = f.feed->subscribe([] {});
  EXPECT_EQ(f.made, 1) << "one watch for every stream";
  EXPECT_TRUE(f.feed->watching());
  f.feed->unsubscribe(a);
  EXPECT_TRUE(f.feed->watching());
  f.feed->unsubscribe(b);
  EXPECT_TRUE(eventually([&] { return f.watches == 0; })) << "the last stream's end lets the watch go";
  EXPECT_TRUE(eventually([&] { return !f.feed->watching(); }));
  auto c = f.feed->subscribe([] {});
  EXPECT_EQ(f.made, 2);
  f.feed->unsubscribe(c);
}

TEST(StateFeed, FirstEventsAreTheStateThenThePlugin) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: none
    std::string want;
  } cases[] = {
      {"pretty-printed", "{\n  \"phase\": \"ready\"\n}\n", "{\n  \"phase\": \"ready\"\n}\n"},
      {"missing file", nullptr, kStarting},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.file) writeFile(f.ipc / "state.json", c.file);
    f.feed->publishHeartbeat(0.5);
    StateFeed::Cursor cursor;
    EXPECT_TRUE(take(*f.feed, cursor).events.empty()) << "nothing before the first stream reads the state";
    auto sub = f.feed->subscribe([] {});
    Taken t = take(*f.feed, cursor);
    ASSERT_EQ(t.events.size(), 2u);
    EXPECT_EQ(t.events[0].type, "state");
    EXPECT_EQ(t.events[0].data, c.want);
    EXPECT_EQ(t.events[0].lastEventId, "1");
    EXPECT_EQ(t.events[1].type, "plugin");
    EXPECT_EQ(t.events[1].data, R"({"alive":true})");
    EXPECT_EQ(t.events[1].lastEventId, "2");
    EXPECT_TRUE(take(*f.feed, cursor).events.empty()) << "nothing new";
    f.feed->unsubscribe(sub);
  }
}

// Until the watchdog has read the heartbeat nothing is known of the plugin:
// the state goes alone, and the first plugin event tells what the first reading found.
TEST(StateFeed, ThePluginEventWaitsForTheWatchdogsFirstReading) {
  struct Case {
    double age;
    std::string want;
  } cases[] = {
      {0.4, R"({"alive":true})"},
      {-1, R"({"alive":false,"reason":"no readable heartbeat"})"},
      {kSilence + 5, silentEvent()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    Fixture f;
    std::atomic<int> wakes{0};
    auto sub = f.feed->subscribe([&] { ++wakes; });
    StateFeed::Cursor cursor;
    Taken first = take(*f.feed, cursor);
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_EQ(first.events[0].type, "state");
    wakes = 0;
    f.feed->publishHeartbeat(c.age);
    EXPECT_EQ(wakes, 1);
    Taken t = take(*f.feed, cursor);
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0].type, "plugin");
    EXPECT_EQ(t.events[0].data, c.want);
    EXPECT_EQ(t.events[0].lastEventId, "2");
    // A stream opened later gets both at once.
    StateFeed::Cursor later;
    EXPECT_EQ(take(*f.feed, later).events.size(), 2u);
    f.feed->unsubscribe(sub);
  }
}

TEST(StateFeed, OneReadServesEveryStreamAndChangesCoalesce) {
  Fixture f;
  writeFile(f.ipc / "state.json", "v1");
  std::atomic<int> wakes{0};
  std::vector<std::shared_ptr<StateFeed::Subscription>> subs;
  std::vector<StateFeed::Cursor> cursors(3);
  for (size_t i = 0; i < cursors.size(); ++i) {
    subs.push_back(f.feed->subscribe([&] { ++wakes; }));
    take(*f.feed, cursors[i]);
  }
  wakes = 0;
  writeFile(f.ipc / "state.json", "v2");
  f.feed->refreshState();
  EXPECT_EQ(wakes, 3) << "each stream is woken";
  f.feed->refreshState();
  EXPECT_EQ(wakes, 3) << "the same version read again is no news";
  // The file changes again without a refresh: every stream still gets what the one read found.
  writeFile(f.ipc / "state.json", "unread");
  for (StateFeed::Cursor& c : cursors) {
    Taken t = take(*f.feed, c);
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0].data, "v2");
    EXPECT_EQ(t.events[0].lastEventId, "2");
  }
  writeFile(f.ipc / "state.json", "v3");
  f.feed->refreshState();
  writeFile(f.ipc / "state.json", "v4");
  f.feed->refreshState();
  Taken t = take(*f.feed, cursors[0]);
  ASSERT_EQ(t.events.size(), 1u) << "two changes before the stream took them: one event";
  EXPECT_EQ(t.events[0].data, "v4");
  EXPECT_EQ(t.events[0].lastEventId, "3");
  for (auto& s : subs) f.feed->unsubscribe(s);
}

TEST(StateFeed, TheWatcherReadsOnEachReportedChange) {
  Fixture f;
  writeFile(f.ipc / "state.json", "v1");
  std::atomic<int> wakes{0};
  auto sub = f.feed->subscribe([&] { ++wakes; });
  StateFeed::Cursor c;
  take(*f.feed, c);
  wakes = 0;
  writeFile(f.ipc / "state.json", "v2");
  f.current.load()->change();
  ASSERT_TRUE(eventually([&] { return wakes > 0; }));
  Taken t = take(*f.feed, c);
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].data, "v2");
  f.feed->unsubscribe(sub);
}

TEST(StateFeed, PluginEventsOnlyOnChange) {
  Fixture f;
  std::atomic<int> wakes{0};
  auto sub = f.feed->subscribe([&] { ++wakes; });
  StateFeed::Cursor c;
  take(*f.feed, c);
  const std::string silent = silentEvent();
  struct Step {
    double age;
    const char* want;  // nullptr: no event
  } steps[] = {
      {0.5, R"({"alive":true})"},
      {0.9, nullptr},
      {kSilence - 0.1, nullptr},
      {kSilence + 0.5, silent.c_str()},
      {kSilence + 4, nullptr},
      {-1, R"({"alive":false,"reason":"no readable heartbeat"})"},
      {-1, nullptr},
      {1, R"({"alive":true})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.age);
    wakes = 0;
    f.feed->publishHeartbeat(s.age);
    Taken t = take(*f.feed, c);
    if (!s.want) {
      EXPECT_EQ(wakes, 0);
      EXPECT_TRUE(t.events.empty());
      continue;
    }
    EXPECT_EQ(wakes, 1);
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0].type, "plugin");
    EXPECT_EQ(t.events[0].data, s.want);
  }
  EXPECT_EQ(c.nextId, 6u) << "the state, the first reading and three changes, numbered one by one";
  f.feed->unsubscribe(sub);
}

TEST(StateFeed, UnsubscribedStreamsAreNotWoken) {
  Fixture f;
  std::atomic<int> wakes{0};
  auto sub = f.feed->subscribe([&] { ++wakes; });
  f.feed->unsubscribe(sub);
  wakes = 0;
  f.feed->publishHeartbeat(1);
  f.feed->startIdleRound();
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(f.feed->streams(), 0u);
}

TEST(StateFeed, KeepAliveCommentEveryFifteenSecondsWhenNothingElseWent) {
  Fixture f;
  std::atomic<int> wakes{0};
  auto sub = f.feed->subscribe([&] { ++wakes; });
  StateFeed::Cursor quiet, busy;
  take(*f.feed, quiet);
  take(*f.feed, busy);
  wakes = 0;
  f.clock.advance(kKeepAliveNanos - 1);
  f.current.load()->interrupt();  // the watcher looks at the clock
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(wakes, 0) << "not yet";
  EXPECT_TRUE(take(*f.feed, quiet).comments.empty());

  f.clock.advance(1);
  f.current.load()->interrupt();
  ASSERT_TRUE(eventually([&] { return wakes > 0; }));
  f.feed->publishHeartbeat(1);
  Taken q = take(*f.feed, quiet);
  EXPECT_EQ(q.events.size(), 1u);
  EXPECT_TRUE(q.comments.empty()) << "an event keeps the stream observable already";
  StateFeed::Cursor fresh;
  take(*f.feed, fresh);
  EXPECT_TRUE(take(*f.feed, fresh).comments.empty()) << "a new stream waits for the next round";
  f.feed->startIdleRound();
  Taken b = take(*f.feed, busy);
  EXPECT_EQ(b.events.size(), 1u);
  EXPECT_TRUE(b.comments.empty());
  Taken q2 = take(*f.feed, quiet);
  EXPECT_TRUE(q2.events.empty());
  EXPECT_EQ(q2.comments, std::vector<std::string>{" keep-alive"});
  f.feed->unsubscribe(sub);
}

// Every stream's output shares the one encoded state; a stalled stream holds at
// most the state it is sending and the newest, and is abandoned when it is
// still sending an older one than the one before the newest.
TEST(StateFeed, StalledStreamsShareOneBufferAndAreAbandonedTwoVersionsBehind) {
  Fixture f;
  auto sub = f.feed->subscribe([] {});
  publish(f, 1);
  std::vector<Connection> streams(3);
  for (Connection& s : streams) s.pull(*f.feed, true);
  ASSERT_EQ(streams[0].sharedWaiting().size(), 1u);
  for (Connection& s : streams)
    EXPECT_EQ(s.sharedWaiting(), streams[0].sharedWaiting())
        << "one buffer for every stream, not a copy each";

  struct Step {
    const char* name;
    int publish;               // the version made newest before the pull (0: none)
    std::vector<size_t> send;  // pieces each stream sends before the pull
    bool room;
    std::vector<bool> abandoned;
  } steps[] = {
      // Stream 0 sends all, 1 half its first event, 2 nothing.
      {"v2: everyone is at most one behind", 2, {SIZE_MAX, 1, 0}, false, {false, false, false}},
      {"v3: still sending v1 is two behind", 3, {SIZE_MAX, 0, 0}, false, {false, true, true}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    publish(f, st.publish);
    for (size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].abandoned) continue;
      streams[i].send(st.send[i]);
      streams[i].pull(*f.feed, st.room);
      EXPECT_EQ(streams[i].abandoned, st.abandoned[i]) << "stream " << i;
    }
  }
  // The stream that kept up has every state, the last still waiting to be sent.
  streams[0].send();
  std::vector<std::string> got;
  for (const ModelEvent& e : streams[0].browser.events) got.push_back(e.data.substr(0, 7));
  EXPECT_EQ(got, (std::vector<std::string>{"{\"n\":1,", "{\"n\":2,", "{\"n\":3,"}));
  f.feed->unsubscribe(sub);
}

TEST(StateFeed, WithoutRoomOnlyTheNewestStateGoesAndTheRestWaitsForRoom) {
  Fixture f;
  auto sub = f.feed->subscribe([] {});
  publish(f, 1);
  Connection s;
  s.pull(*f.feed, true);
  f.feed->publishHeartbeat(0.5);
  publish(f, 2);
  s.pull(*f.feed, false);
  EXPECT_FALSE(s.abandoned);
  EXPECT_TRUE(s.wantsRoom) << "the plugin event waits for room";
  EXPECT_EQ(s.sharedWaiting().size(), 2u) << "the state it is sending and the newest";
  s.pull(*f.feed, false);
  EXPECT_EQ(s.sharedWaiting().size(), 2u) << "nothing more without room";
  EXPECT_TRUE(s.wantsRoom);
  s.send();
  s.pull(*f.feed, true);
  EXPECT_FALSE(s.wantsRoom);
  s.send();
  ASSERT_EQ(s.browser.events.size(), 3u);
  EXPECT_EQ(s.browser.events[1].data.substr(0, 7), "{\"n\":2,");
  EXPECT_EQ(s.browser.events[2].type, "plugin");
  EXPECT_EQ(s.browser.events[2].lastEventId, "3");
  f.feed->unsubscribe(sub);
}

// Streams taking their bytes at random paces while the state changes: at most
// three versions are held at any time (two once every stream has been pulled),
// abandoned streams come back as EventSource does, and a stream that keeps up
// sees every version.
TEST(StateFeed, AtMostThreeVersionsAreEverHeld) {
  Fixture f;
  auto sub = f.feed->subscribe([] {});
  publish(f, 0);
  std::mt19937 random(7);
  std::vector<Connection> streams(20);
  // The versions held: every buffer still waiting in an output, and the feed's newest.
  auto live = [&] {
    std::set<const std::string*> held;
    for (const Connection& s : streams)
      for (const std::string* b : s.sharedWaiting()) held.insert(b);
    Connection probe;
    probe.pull(*f.feed, true);
    for (const std::string* b : probe.sharedWaiting()) held.insert(b);
    return held.size();
  };
  int abandoned = 0;
  for (int v = 1; v <= 300; ++v) {
    SCOPED_TRACE(v);
    publish(f, v);
    ASSERT_LE(live(), 3u);
    for (size_t i = 0; i < streams.size(); ++i) {
      Connection& s = streams[i];
      // Stream 0 keeps up; the others send nothing, a piece or all.
      s.send(i == 0 ? SIZE_MAX : std::vector<size_t>{0, 1, SIZE_MAX}[random() % 3]);
      s.pull(*f.feed, s.waiting.empty());
      if (s.abandoned) {
        ++abandoned;
        s = Connection();
        s.pull(*f.feed, true);
      }
      ASSERT_LE(live(), 3u);
    }
    ASSERT_LE(live(), 2u) << "each stream holds the newest and at most the one before";
  }
  EXPECT_GT(abandoned, 0);
  streams[0].send();
  size_t states = 0;
  for (const ModelEvent& e : streams[0].browser.events) states += e.type == "state";
  EXPECT_EQ(states, 300u) << "v1 to v300";
  f.feed->unsubscribe(sub);
}

// A new state is read only once no stream holds the one before the previous
// any more (the streams left that far behind are closed when next pulled), so
// that a fourth is never made; a stream that does not let go delays it by at
// most kStateReleaseWaitNanos.
TEST(StateFeed, ANewStateWaitsForTheOneBeforeThePreviousToGo) {
  Fixture f;
  auto sub = f.feed->subscribe([] {});
  auto newestN = [&] {
    Connection probe;
    probe.pull(*f.feed, true);
    probe.send();
    return probe.browser.events.at(0).data.substr(0, 7);
  };
  publish(f, 1);
  Connection behind;
  behind.pull(*f.feed, true);  // holds v1, unsent
  publish(f, 2);
  publish(f, 3);
  std::atomic<bool> read{false};
  std::thread plugin([&] {
    publish(f, 4);
    read = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(read) << "v1 is still held";
  EXPECT_EQ(newestN(), "{\"n\":3,");
  behind.pull(*f.feed, true);
  EXPECT_TRUE(behind.abandoned);
  EXPECT_TRUE(eventually([&] { return read.load(); })) << "its release lets the read go on";
  plugin.join();
  EXPECT_EQ(newestN(), "{\"n\":4,");

  // A hold that is never let go only delays the next state.
  Connection stuck;
  stuck.pull(*f.feed, true);  // holds v4
  publish(f, 5);
  publish(f, 6);
  publish(f, 7);
  EXPECT_EQ(newestN(), "{\"n\":7,");
  f.feed->unsubscribe(sub);
}

}  // namespace
}  // namespace pb
