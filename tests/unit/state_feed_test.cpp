#include "front/state_feed.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
  std::string out;
  feed.appendNews(c, out);
  EventStreamModel m;
  m.feed(out);
  return {m.events, m.comments};
}

TEST(PluginStatusFor, AliveUpToThreeSeconds) {
  struct Case {
    double age;
    PluginStatus want;
  } cases[] = {
      {0, {true, ""}},
      {2.9, {true, ""}},
      {3, {true, ""}},
      {3.001, {false, "heartbeat older than 3 s"}},
      {9, {false, "heartbeat older than 3 s"}},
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
    StateFeed::Cursor cursor;
    EXPECT_TRUE(take(*f.feed, cursor).events.empty()) << "nothing before the first stream reads the state";
    auto sub = f.feed->subscribe([] {});
    Taken t = take(*f.feed, cursor);
    ASSERT_EQ(t.events.size(), 2u);
    EXPECT_EQ(t.events[0].type, "state");
    EXPECT_EQ(t.events[0].data, c.want);
    EXPECT_EQ(t.events[0].lastEventId, "1");
    EXPECT_EQ(t.events[1].type, "plugin");
    EXPECT_EQ(t.events[1].data, R"({"alive":false,"reason":"no heartbeat read yet"})");
    EXPECT_EQ(t.events[1].lastEventId, "2");
    EXPECT_TRUE(take(*f.feed, cursor).events.empty()) << "nothing new";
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
    EXPECT_EQ(t.events[0].lastEventId, "3");
  }
  writeFile(f.ipc / "state.json", "v3");
  f.feed->refreshState();
  writeFile(f.ipc / "state.json", "v4");
  f.feed->refreshState();
  Taken t = take(*f.feed, cursors[0]);
  ASSERT_EQ(t.events.size(), 1u) << "two changes before the stream took them: one event";
  EXPECT_EQ(t.events[0].data, "v4");
  EXPECT_EQ(t.events[0].lastEventId, "4");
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
  struct Step {
    double age;
    const char* want;  // nullptr: no event
  } steps[] = {
      {0.5, R"({"alive":true})"},
      {2.5, nullptr},
      {3.5, R"({"alive":false,"reason":"heartbeat older than 3 s"})"},
      {7, nullptr},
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
  EXPECT_EQ(c.nextId, 7u) << "two first events and four changes, numbered one by one";
  f.feed->unsubscribe(sub);
}

TEST(StateFeed, UnsubscribedStreamsAreNotWoken) {
  Fixture f;
  std::atomic<int> wakes{0};
  auto sub = f.feed->subscribe([&] { ++wakes; });
  f.feed->unsubscribe(sub);
  wakes = 0;
  f.feed->publishHeartbeat(1);
  f.feed->keepAlive();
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
  f.feed->keepAlive();
  Taken b = take(*f.feed, busy);
  EXPECT_EQ(b.events.size(), 1u);
  EXPECT_TRUE(b.comments.empty());
  Taken q2 = take(*f.feed, quiet);
  EXPECT_TRUE(q2.events.empty());
  EXPECT_EQ(q2.comments, std::vector<std::string>{" keep-alive"});
  f.feed->unsubscribe(sub);
}

}  // namespace
}  // namespace pb
