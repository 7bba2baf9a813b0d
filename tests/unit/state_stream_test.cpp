/*
 * Follows a state request that asks for events: wantsEventStream decides from the method and the
 * Accept fields, handleStateStream sends the headers and leaves a stream with the response writer,
 * and StateStream then feeds it from the StateFeed. The feed counts a stream only between attach
 * and detach, so the last test attaches, pulls and detaches in that order. Here the feed is made
 * for a real temporary folder.
 */
#include "front/state_stream.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/event_stream_model.h"
#include "support/helper_process.h"
#include "support/recorder.h"

namespace pb {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::TempDir;

TEST(WantsEventStream, GetWhoseAcceptNamesTheType) {
  struct Case {
    const char* name;
    const char* method;
    std::vector<const char*> accept;
    // The weight counts as a number: 0.000 refuses the type just as 0 does, while 0.001 still
    // accepts it.
    bool want;
  } cases[] = {
      {"what EventSource sends", "GET", {"text/event-stream"}, true},
      {"any case", "GET", {"Text/Event-Stream"}, true},
      {"in a list", "GET", {"application/json, text/event-stream;q=0.9"}, true},
      {"with blanks and parameters", "GET", {" text/event-stream ; charset=utf-8 "}, true},
      {"in the second field", "GET", {"application/json", "text/event-stream"}, true},
      {"q of one", "GET", {"text/event-stream;q=1"}, true},
      {"q of zero refuses it", "GET", {"text/event-stream;q=0"}, false},
      {"q of 0.000 too", "GET", {"text/event-stream; Q=0.000"}, false},
      {"q of 0.001 accepts", "GET", {"text/event-stream;q=0.001"}, true},
      {"no Accept", "GET", {}, false},
      {"a wildcard is not a name", "GET", {"*/*"}, false},
      {"text/* is not a name", "GET", {"text/*"}, false},
      {"another type", "GET", {"application/json"}, false},
      {"a longer name", "GET", {"text/event-streams"}, false},
      {"HEAD", "HEAD", {"text/event-stream"}, false},
      {"POST", "POST", {"text/event-stream"}, false},
      {"lower-case method", "get", {"text/event-stream"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = makeRequest(c.method, "/state");
    // Each entry becomes a field of its own, so a match in the second one must be found too. An
    // empty list sends no Accept at all.
    for (const char* a : c.accept) r.headers.add("Accept", a);
    EXPECT_EQ(wantsEventStream(r), c.want);
  }
}

struct Fixture {
  // Declared before feed, whose initializer needs the path; the folder is also removed only after
  // the fixture has let go of its feed.
  TempDir ipc;
  std::shared_ptr<StateFeed> feed = StateFeed::forSharedFolder(ipc.path());
};

TEST(HandleStateStream, HeadersThenTheStream) {
  Fixture f;
  Recorder rec;
  rec.header().set("Cache-Control", "no-cache");
  http::Request r = makeRequest("GET", "/state");
  r.headers.set("Accept", "text/event-stream");
  handleStateStream(rec, r, f.feed);
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.sent.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.sent.get("Cache-Control"), "no-store");
  EXPECT_EQ(rec.sent.values("Cache-Control").size(), 1u);
  EXPECT_EQ(rec.body, "");
  ASSERT_NE(rec.streamed, nullptr);
  EXPECT_EQ(f.feed->streams(), 0u) << "nothing is watched until the server takes the stream";
}

TEST(StateStream, AttachWakesAtOncePullNumbersDetachLetsGo) {
  Fixture f;
  testing::writeFile(f.ipc / "state.json", "{\"n\":1}");
  StateStream s(f.feed);
  std::atomic<int> wakes{0};
  s.attach([&] { ++wakes; });
  EXPECT_GE(wakes, 1) << "the first events go without waiting for a change";
  EXPECT_EQ(f.feed->streams(), 1u);
  // Without a heartbeat reading the pull would yield the state alone, not the two events expected
  // below.
  f.feed->publishHeartbeat(1);
  http::StreamOutput out(true);
  EXPECT_TRUE(s.pull(out));
  testing::EventStreamModel m;
  for (const auto& p : out.pieces()) m.feed(p.shared ? *p.shared : p.bytes);
  ASSERT_EQ(m.events.size(), 2u);
  EXPECT_EQ(m.events[0].data, "{\"n\":1}");
  EXPECT_EQ(m.events[1].type, "plugin");
  http::StreamOutput again(true);
  // The result tells whether the stream goes on, not whether there was news: it is true here with
  // nothing appended.
  EXPECT_TRUE(s.pull(again)) << "the stream never ends by itself";
  EXPECT_EQ(again.size(), 0u);
  s.detach();
  EXPECT_EQ(f.feed->streams(), 0u);
  const int before = wakes;
  // From 1 to -1 the plugin turns from alive to unreadable, a change that would wake a stream
  // still attached.
  f.feed->publishHeartbeat(-1);
  EXPECT_EQ(wakes, before);
}

}  // namespace
}  // namespace pb
