// The live form of /state on the real binary: an EventSource-style request on a
// loopback socket, the stream's bytes de-chunked and read as a browser reads
// them (support/event_stream_model.h).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "blackbox/reliability_support.h"
#include "support/event_stream_model.h"
#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

using Steady = std::chrono::steady_clock;

// What a stream gets as its first state while the shared folder holds no state.json.
const std::string kStarting = "{\"version\":0,\"phase\":\"starting\"}";

// `extra` goes in just before the blank line that ends the request, so it must be empty or whole
// header lines, each with its own CRLF. `version` is only the number, such as "1.0".
std::string streamRequest(const std::string& extra = "", const std::string& version = "1.1") {
  return "GET /state HTTP/" + version + "\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" + extra +
         "\r\n";
}

// Milliseconds since the Unix epoch on the wall clock. The helper is another process and judges
// the heartbeat's age from this number, so it cannot come from a clock with an arbitrary start.
int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// As the plugin does it: a whole new file in one step.
void replaceFile(const TempDir& ipc, const std::string& name, const std::string& bytes) {
  // The new file lies in the same folder, hence on the same file system, so rename swaps it in
  // atomically and a reader finds either the old content or the new. Two threads must not replace
  // the same name at once, as they would share the ".new" file.
  writeFile(ipc / (name + ".new"), bytes);
  // A failed assertion returns only from this function; the calling test is marked as failed but
  // goes on.
  ASSERT_EQ(::rename((ipc / (name + ".new")).c_str(), (ipc / name).c_str()), 0);
}

void writeHeartbeat(const TempDir& ipc) {
  replaceFile(ipc, "heartbeat.json", "{\"ts_ms\":" + std::to_string(wallMillis()) + "}");
}

// One stream as a client reads it.
class StreamClient {
 public:
  // Sends the request and reads nothing yet. If the connection failed, fd_ is negative; poll
  // ignores such a descriptor, so readUntil then just runs out its time and returns false.
  StreamClient(int port, const std::string& request) : fd_(connectLoopback(port)) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // whole test program.
    if (fd_ >= 0) ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~StreamClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its socket, and a copy would close the same descriptor twice.
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Reads until `done` holds, the server closes, or `seconds` pass; returns done().
  template <typename F>
  bool readUntil(F done, double seconds) {
    // One deadline for the whole call, so a stream that keeps sending small pieces cannot stretch
    // it.
    const auto deadline = Steady::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      // After the close no more bytes can come, so waiting any longer could not change the result.
      if (closed) return done();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // Nothing arrived or a signal interrupted the wait; the loop works out the time left again
      // and decides there.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // End of stream and a read error are both taken as the end. The loop then asks done() once
      // more before it returns.
      if (n <= 0) {
        closed = true;
        continue;
      }
      take(std::string_view(buf, static_cast<size_t>(n)));
    }
    return true;
  }
  // Counts the events held in the model, not those new since the last call, and may return with
  // more than `count` because one read can bring several.
  bool readEvents(size_t count, double seconds = 5) {
    return readUntil([&] { return model.events.size() >= count; }, seconds);
  }

  std::string head;         // the status line and fields, up to the blank line
  std::string body;         // the body's bytes, de-chunked
  // Separate from `closed`, because a connection can break off without the last chunk ever being
  // sent.
  bool chunkedEnd = false;  // the last chunk came
  bool closed = false;
  EventStreamModel model;

 private:
  // Reads cut the stream at arbitrary places, so bytes gather in raw_ and are removed only once a
  // whole head or a whole chunk is there. The rest waits for the next call.
  void take(std::string_view bytes) {
    raw_ += bytes;
    if (!headDone_) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
      headDone_ = true;
      // The field is looked for with the CRLF on both sides, which also works for the last field,
      // since `head` includes the blank line.
      chunked_ = head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos;
    }
    // An answer without chunks, as to HTTP/1.0, has its body as plain bytes up to the close, so
    // they are passed on as they come.
    if (!chunked_) {
      deliver(raw_);
      raw_.clear();
      return;
    }
    for (;;) {
      size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      // The size line is hexadecimal: "1a" announces 26 bytes.
      const size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      // A chunk is used only when its size line, data and closing CRLF are all present. For
      // "5\\r\\nhello\\r\\n", `line` is 1 and `size` 5, so 10 bytes are needed, the data starts at
      // 3, and all 10 are erased afterwards.
      if (raw_.size() < line + 2 + size + 2) return;
      ASSERT_EQ(raw_.substr(line + 2 + size, 2), "\r\n");
      deliver(raw_.substr(line + 2, size));
      raw_.erase(0, line + 2 + size + 2);
      if (size == 0) chunkedEnd = true;
    }
  }
  // Keeps the raw body beside the parsed events, so that a failing test can print what really
  // came.
  void deliver(const std::string& bytes) {
    body += bytes;
    model.feed(bytes);
  }

  int fd_;
  // Bytes received but not yet used: an unfinished head or the beginning of a chunk.
  std::string raw_;
  bool headDone_ = false;
  bool chunked_ = false;
};

// The fields of a response head, Date left out.
std::string withoutDate(const std::string& head) {
  // The date changes from one answer to the next, so it has to go before heads are compared with
  // fixed text. Some tests pass a whole answer, whose body must not contain a "Date: " line.
  return std::regex_replace(head, std::regex("Date: [^\r]*\r\n"), "");
}

TEST(StateStream, FirstEventsCarryAPrettyPrintedStateIntactThenThePlugin) {
  RunningHelper h;
  // Line breaks are what the event format makes hard: each line travels in a data field of its
  // own, and a reader drops one final newline. The newline at the end of this state survives only
  // if the stream sends an empty data line for it.
  const std::string pretty =
      "{\n  \"version\": 3,\n  \"phase\": \"ready\",\n  \"items\": [\n    1,\n    2\n  ]\n}\n";
  writeFile(h.ipc / "state.json", pretty);
  struct Case {
    const char* name;
    std::string version;
    std::string head;
  } cases[] = {
      {"HTTP/1.1, chunked", "1.1",
       "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: text/event-stream\r\n"},
      {"HTTP/1.0, ended by closing", "1.0",
       "HTTP/1.0 200 OK\r\nCache-Control: no-store\r\nContent-Type: text/event-stream\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamClient s(h.port, streamRequest("", c.version));
    ASSERT_TRUE(s.readEvents(2)) << s.head << s.body;
    // Only the beginning is compared, because the fields after it depend on how the body is
    // framed.
    EXPECT_TRUE(withoutDate(s.head).starts_with(c.head)) << s.head;
    EXPECT_NE(s.head.find("\r\nDate: "), std::string::npos);
    EXPECT_EQ(s.head.find("Content-Length"), std::string::npos);
    // readEvents is content with more than two events, so the exact number is checked here.
    ASSERT_EQ(s.model.events.size(), 2u) << s.body;
    EXPECT_EQ(s.model.events[0].type, "state");
    EXPECT_EQ(s.model.events[0].data, pretty);
    // The second case expects 1 again although the first stream already had events: the ids count
    // within one connection.
    EXPECT_EQ(s.model.events[0].lastEventId, "1");
    EXPECT_EQ(s.model.events[1].type, "plugin");
    EXPECT_TRUE(s.model.events[1].data.starts_with("{\"alive\":")) << s.model.events[1].data;
    EXPECT_EQ(s.model.events[1].lastEventId, "2");
    EXPECT_FALSE(s.closed) << "the body stays open";
  }
}

TEST(StateStream, MissingStateGivesTheStartingBodyThenTheFileWhenItComes) {
  RunningHelper h;
  StreamClient s(h.port, streamRequest());
  ASSERT_TRUE(s.readEvents(2)) << s.head << s.body;
  // Nothing wrote state.json, yet the stream opens with a state event, and the plugin event takes
  // the second place and id 2.
  EXPECT_EQ(s.model.events[0].data, kStarting);
  replaceFile(h.ipc, "state.json", "{\"phase\":\"ready\"}");
  ASSERT_TRUE(s.readEvents(3)) << s.body;
  EXPECT_EQ(s.model.events[2].type, "state");
  EXPECT_EQ(s.model.events[2].data, "{\"phase\":\"ready\"}");
  EXPECT_EQ(s.model.events[2].lastEventId, "3");
  // This change comes without the rename used above, so a helper that noticed only renamed files
  // would fail here.
  writeFile(h.ipc / "state.json", "{\"phase\":\"rewritten in place\"}");
  ASSERT_TRUE(s.readEvents(4)) << s.body;
  EXPECT_EQ(s.model.events[3].data, "{\"phase\":\"rewritten in place\"}");
}

TEST(StateStream, RapidReplacementsEndWithTheNewestAndNeverAMixture) {
  RunningHelper h;
  // The pad is i % 7 hundred characters long: file(3) has 300, file(7) none.
  auto file = [](int i) {
    // Files of different lengths, so a mixture of two could not pass for either.
    return "{\n  \"n\": " + std::to_string(i) + ",\n  \"pad\": \"" +
           std::string(static_cast<size_t>(i % 7) * 100, 'x') + "\"\n}\n";
  };
  replaceFile(h.ipc, "state.json", file(0));
  StreamClient s(h.port, streamRequest());
  ASSERT_TRUE(s.readEvents(2)) << s.body;
  // Holds every version ever written, so that a state event can be checked for being one of them,
  // whole.
  std::set<std::string> written = {file(0)};
  for (int i = 1; i <= 200; ++i) {
    replaceFile(h.ipc, "state.json", file(i));
    written.insert(file(i));
  }
  // Versions may be skipped on the way, as the replacements come without a pause; only the last,
  // file(200), must arrive.
  auto newest = [&] {
    for (const ModelEvent& e : s.model.events) {
      if (e.type == "state" && e.data == file(200)) return true;
    }
    return false;
  };
  ASSERT_TRUE(s.readUntil(newest, 10)) << s.model.events.size() << " events";
  int lastN = -1;
  for (size_t i = 0; i < s.model.events.size(); ++i) {
    const ModelEvent& e = s.model.events[i];
    SCOPED_TRACE(i);
    // The ids run through state and plugin events together, so the event at index i has id i + 1
    // whatever its type.
    EXPECT_EQ(e.lastEventId, std::to_string(i + 1)) << "ids go up by one";
    if (e.type != "state") continue;
    EXPECT_EQ(written.count(e.data), 1u) << e.data;
    // The first colon follows "n"; adding 2 steps over it and the space, and stoi stops at the
    // comma after the number.
    const int n = std::stoi(e.data.substr(e.data.find(':') + 2));
    // The same state again is not older: a file's status changes when it is
    // replaced, so one read just before and one just after may both tell it.
    EXPECT_GE(n, lastN) << "never an older state after a newer one";
    lastN = n;
  }
}

TEST(StateStream, RefusedOrPlainRequestsGetThePlainAnswers) {
  RunningHelper h;
  const std::string state = "{\"version\":1}";
  writeFile(h.ipc / "state.json", state);
  // The complete answer without its Date. The cases insert `closing` two characters into the first
  // blank-line mark, which is just after the CRLF of the last field.
  const std::string plain =
      "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(state.size()) + "\r\n\r\n" + state;
  // Asks the server to close after its answer, and the expected answers carry the same field in
  // return.
  const std::string closing = "Connection: close\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // without Date
  } cases[] = {
      {"foreign Host",
       "GET /state HTTP/1.1\r\nHost: evil.example\r\nAccept: text/event-stream\r\n" + closing + "\r\n",
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 17\r\nConnection: close\r\n\r\nhost not "
       "allowed\n"},
      {"plain GET", "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + closing + "\r\n",
       std::string(plain).insert(plain.find("\r\n\r\n") + 2, closing)},
      {"Accept of another type",
       "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n" + closing + "\r\n",
       std::string(plain).insert(plain.find("\r\n\r\n") + 2, closing)},
      {"POST asking for a stream",
       "POST /state HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" + closing + "\r\n",
       std::string(plain).insert(plain.find("\r\n\r\n") + 2, closing)},
      {"HEAD asking for a stream",
       "HEAD /state HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" + closing + "\r\n",
       std::string(plain)
           .insert(plain.find("\r\n\r\n") + 2, closing)
           .substr(0, plain.size() + closing.size() - state.size())},
  };
  // The HEAD case expects the same head, still with the length of the body, but cuts off the 13
  // bytes of the state itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withoutDate(exchange(h.port, c.request)), c.want);
  }
}

TEST(StateStream, PluginEventFollowsTheHeartbeat) {
  RunningHelper h;
  // Atomic because the test thread sets them while the plugin thread reads them.
  std::atomic<bool> beating{true}, stop{false};
  std::thread plugin([&] {
    while (!stop) {
      if (beating) writeHeartbeat(h.ipc);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Searches from the newest event back and gives an empty string while no plugin event has come.
  auto lastPlugin = [](const StreamClient& s) {
    for (auto e = s.model.events.rbegin(); e != s.model.events.rend(); ++e) {
      if (e->type == "plugin") return e->data;
    }
    return std::string();
  };
  StreamClient s(h.port, streamRequest());
  // The checks up to the join are EXPECT and not ASSERT: leaving the test early would destroy a
  // running std::thread, which terminates the program.
  EXPECT_TRUE(s.readUntil([&] { return lastPlugin(s) == R"({"alive":true})"; }, 5)) << s.body;

  beating = false;
  const Steady::time_point stopped = Steady::now();
  // The last plugin event said alive, so the first one that differs is the change; its exact text
  // is checked below.
  EXPECT_TRUE(s.readUntil([&] { return lastPlugin(s) != R"({"alive":true})"; }, 5)) << s.body;
  EXPECT_LT(std::chrono::duration<double>(Steady::now() - stopped).count(), 5.0);
  EXPECT_EQ(lastPlugin(s), R"({"alive":false,"reason":"heartbeat older than 3 s"})");

  // A stream that has reported a dead plugin must also report its return, on the same connection.
  beating = true;
  EXPECT_TRUE(s.readUntil([&] { return lastPlugin(s) == R"({"alive":true})"; }, 3)) << s.body;
  stop = true;
  plugin.join();
  EXPECT_FALSE(s.closed);
}

TEST(StateStream, ClosesWhenTheHelperExits) {
  RunningHelper h;
  // Written once and never renewed, so the helper sees a plugin that was alive and then fell
  // silent.
  writeHeartbeat(h.ipc);
  StreamClient chunked(h.port, streamRequest());
  StreamClient closeDelimited(h.port, streamRequest("", "1.0"));
  ASSERT_TRUE(chunked.readEvents(2));
  ASSERT_TRUE(closeDelimited.readEvents(2));
  // The heartbeat goes stale: the watchdog ends the helper about ten seconds on.
  ASSERT_EQ(h.process().waitExit(20), 0) << h.process().stderrText();
  // This condition never holds, so the call reads until the server closes or five seconds pass,
  // and `closed` tells which it was.
  EXPECT_TRUE(chunked.readUntil([] { return false; }, 5) || chunked.closed);
  EXPECT_TRUE(chunked.closed);
  EXPECT_TRUE(closeDelimited.readUntil([] { return false; }, 5) || closeDelimited.closed);
  EXPECT_TRUE(closeDelimited.closed);
}

TEST(StateStream, ManyStreamsEachGetEveryChange) {
  RunningHelper h;
  replaceFile(h.ipc, "state.json", "{\"n\":0}");
  constexpr int kStreams = 1000;
  constexpr int kChanges = 10;
  std::vector<std::unique_ptr<StreamClient>> streams;
  // All connections are open before the first is read, so the helper serves them side by side. The
  // test itself holds 1000 sockets here, and its own limit on open files must allow that.
  for (int i = 0; i < kStreams; ++i)
    streams.push_back(std::make_unique<StreamClient>(h.port, streamRequest()));
  auto stateCount = [](const StreamClient& s) {
    return std::count_if(s.model.events.begin(), s.model.events.end(),
                         [](const ModelEvent& e) { return e.type == "state"; });
  };
  // Waits for the first state on each stream, so that the changes below are counted from a known
  // start.
  for (auto& s : streams) ASSERT_TRUE(s->readUntil([&] { return stateCount(*s) == 1; }, 20)) << s->body;
  for (int n = 1; n <= kChanges; ++n) {
    SCOPED_TRACE(n);
    replaceFile(h.ipc, "state.json", "{\"n\":" + std::to_string(n) + "}");
    // Every stream takes the change before the next is made.
    for (auto& s : streams) {
      // One state came at the start and one for each change, so after change n the count is n + 1.
      // Reaching it for every n shows that no change was skipped or sent twice up to that point.
      ASSERT_TRUE(s->readUntil([&] { return stateCount(*s) == n + 1; }, 20)) << s->body;
      auto last = std::find_if(s->model.events.rbegin(), s->model.events.rend(),
                               [](const ModelEvent& e) { return e.type == "state"; });
      EXPECT_EQ(last->data, "{\"n\":" + std::to_string(n) + "}");
    }
  }
}

// Right after start the watchdog has not read the heartbeat yet: the state goes
// at once, and the first plugin event waits for that reading and tells what it found.
TEST(StateStream, TheFirstPluginEventRightAfterStartTellsTheTruth) {
  struct Case {
    const char* name;
    bool beating;
    std::string want;
  } cases[] = {
      {"a plugin that beats", true, R"({"alive":true})"},
      {"no heartbeat", false, R"({"alive":false,"reason":"no readable heartbeat"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningHelper h;
    // Taken once the helper is running, so its start-up time does not count against the 0.9
    // seconds below.
    const Steady::time_point start = Steady::now();
    std::atomic<bool> stop{false};
    std::thread plugin([&] {
      // In the case without a heartbeat the loop ends at once, and no heartbeat file is ever
      // written.
      while (c.beating && !stop) {
        writeHeartbeat(h.ipc);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    StreamClient s(h.port, streamRequest());
    ASSERT_TRUE(s.readEvents(1)) << s.body;
    EXPECT_EQ(s.model.events[0].type, "state");
    EXPECT_LT(std::chrono::duration<double>(Steady::now() - start).count(), 0.9)
        << "the state does not wait for the watchdog";
    // The plugin event is allowed three seconds, since it has to wait for the watchdog's first
    // reading.
    ASSERT_TRUE(s.readEvents(2, 3)) << s.body;
    EXPECT_EQ(s.model.events[1].type, "plugin");
    EXPECT_EQ(s.model.events[1].data, c.want);
    EXPECT_EQ(s.model.events[1].lastEventId, "2");
    stop = true;
    plugin.join();
  }
}

// The helper's resident memory in bytes (VmRSS), or its peak (VmHWM).
size_t residentBytes(pid_t pid, const std::string& field = "VmRSS") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "VmRSS:   1234 kB": stoul skips the blanks and stops after the digits,
    // and 1024 turns the kernel's kB into bytes.
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1)) * 1024;
  }
  // Reached when the process is gone or the field is missing. The test that uses this checks its
  // first figure for being above 0, so a failed reading cannot pass as low memory.
  return 0;
}

// A stream whose client never reads, with a small receive window so that the
// kernel takes little of what the helper sends.
int stalledStream(int port) {
  const int fd = connectLoopback(port, 4096);
  if (fd < 0) return -1;
  const std::string request = streamRequest();
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The caller gets the open descriptor and has to close it.
  return fd;
}

// Streams that never read share the one encoded state instead of holding a copy
// each, and one left sending an old state is closed: with 100 of them open from
// the start, 100 more opened one by one as a 1 MB state is replaced 300 times
// (so each stalls at another version), the helper's resident memory stays under
// four times the state plus its idle figure, and a stream that reads (coming
// back when closed, as EventSource does) ends with the newest state.
// In the hardening table of docs/reliability.md (scripts/reliability-report.sh).
TEST(Hardening, StalledStreamsHoldNoCopyOfTheState) {
  constexpr size_t kStateBytes = 1 << 20;
  constexpr int kStalled = 100;
  constexpr int kReplacements = 300;
  RunningHelper h;
  const pid_t pid = h.process().pid();
  std::atomic<bool> stop{false};
  std::thread plugin([&] {
    while (!stop) {
      writeHeartbeat(h.ipc);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  auto state = [](int n) {
    std::string head = "{\"n\":" + std::to_string(n) + ",\"pad\":\"";
    // The pad is sized so that every version is exactly kStateBytes long. For n = 7 the head has
    // 14 characters, so 1048576 - 14 - 2 = 1048560 p's follow, and the closing quote and brace
    // fill the last two.
    return head + std::string(kStateBytes - head.size() - 2, 'p') + "\"}";
  };
  replaceFile(h.ipc, "state.json", state(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Measured with the state file in place but before any stream is opened, so the bound below
  // covers what the streams add.
  const size_t idle = residentBytes(pid);
  ASSERT_GT(idle, 0u);
  const size_t bound = 4 * kStateBytes + idle;

  std::atomic<size_t> peak{0};
  std::thread sampler([&] {
    while (!stop) {
      // Only this thread writes `peak`, so loading and storing it in two steps loses nothing.
      peak = std::max(peak.load(), residentBytes(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // -1 stands for no state seen yet, which no version number can be.
  std::atomic<int> newest{-1}, comebacks{0};
  std::thread reader([&] {
    auto fast = std::make_unique<StreamClient>(h.port, streamRequest());
    while (!stop) {
      // The short wait lets the loop look at `stop` often even when the stream is silent.
      fast->readUntil([&] { return !fast->model.events.empty(); }, 0.1);
      for (const ModelEvent& e : fast->model.events) {
        if (e.type == "state" && e.data.starts_with("{\"n\":")) newest = std::stoi(e.data.substr(5));
      }
      // Emptied after each round, so that the wait above ends on new events only and the test does
      // not pile up hundreds of 1 MB states.
      fast->model.events.clear();
      fast->body.clear();
      // Checked after the events were taken, so what arrived before the close is not lost with the
      // old client.
      if (fast->closed) {
        ++comebacks;
        fast = std::make_unique<StreamClient>(h.port, streamRequest());
      }
    }
  });

  std::vector<int> stalled;
  // These first 100 all ask while state(0) is current.
  for (int i = 0; i < kStalled; ++i) stalled.push_back(stalledStream(h.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t withStalled = residentBytes(pid);
  for (int n = 1; n <= kReplacements; ++n) {
    replaceFile(h.ipc, "state.json", state(n));
    // True for 100 of the 300 rounds, which brings the stalled streams to 200 in all.
    if (n % 3 == 0) stalled.push_back(stalledStream(h.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const Steady::time_point replaced = Steady::now();
  // The reader may still be behind when the last file is written; it gets up to ten seconds, and
  // the check after the joins gives the verdict.
  while (newest != kReplacements && Steady::now() - replaced < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Counted while the test still holds its ends of all the stalled connections, so a missing
  // descriptor is one the helper closed by itself.
  const size_t descriptors = static_cast<size_t>(openDescriptors(pid));
  // The one flag ends all three threads, and they are joined before the variables they refer to go
  // out of scope.
  stop = true;
  reader.join();
  sampler.join();
  plugin.join();
  // The kernel's own peak mark, which also catches a short rise between two samples. It is only
  // reported, not held to the bound.
  const size_t highWater = residentBytes(pid, "VmHWM");
  for (int fd : stalled) ::close(fd);

  EXPECT_EQ(newest, kReplacements) << "the reading stream has the newest state";
  // A sanitizer's runtime keeps freed memory in quarantine and maps shadow memory: no figure to hold to.
  if (std::getenv("PB_SANITIZED") == nullptr) {
    EXPECT_LT(peak, bound) << "idle " << idle << ", with " << kStalled << " stalled streams " << withStalled;
  }
  // 200 stalled streams were opened, so fewer than 100 descriptors left in the helper, its own
  // included, means that more than half of them were closed.
  EXPECT_LT(descriptors, static_cast<size_t>(kStalled)) << "streams left behind are closed";
  auto mb = [](size_t bytes) {
    char text[32];
    // Decimal megabytes, so the state of 1048576 bytes shows as 1.0 MB and the four states in the
    // bound as 4.2 MB.
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return std::string(text);
  };
  // The checks above are EXPECTs, so the figure is reported even when one of them failed.
  figure("streams.stalled_memory",
         "resident " + mb(idle) + " idle, " + mb(withStalled) + " with " + std::to_string(kStalled) +
             " stalled streams, at most " + mb(peak) + " (sampled every 2 ms; peak mark " + mb(highWater) +
             ") while the state was replaced " + std::to_string(kReplacements) +
             " times, against a bound of " + mb(bound) + "; " + std::to_string(descriptors) +
             " descriptors left at the end; the reading stream had the newest state, coming back " +
             std::to_string(comebacks.load()) + " times");
}

}  // namespace
}  // namespace pb::testing
