// The real helper under load: many clients sending actions as fast as they can
// while others read, thousands of connections held open, and clients that
// vanish mid-request or mid-response. Nothing may be lost and nothing may leak.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/reliability_support.h"
#include "exchange/json_reader.h"

namespace pb::testing {
namespace {

// First failures seen by worker threads, reported by the test's own thread.
class Failures {
 public:
  // Worker threads record failures here instead of asserting, since a fatal assertion inside a
  // thread's lambda would leave just that lambda. The counter is atomic and counts every call,
  // while the mutex guards the list, which stops growing at five messages.
  void add(const std::string& what) {
    ++count_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (first_.size() < 5) first_.push_back(what);
  }
  int count() const { return count_; }
  // Reads the list without taking the mutex, so call it after the worker threads have been joined,
  // as the tests here do.
  std::string text() const {
    std::string out;
    for (const auto& f : first_) out += f + "\n";
    return out;
  }

 private:
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::vector<std::string> first_;
};

// Cuts the body to 200 bytes so that a wrong answer to a large file does not flood the test
// output.
std::string describe(const std::optional<HttpAnswer>& r) {
  return r ? r->head + r->body.substr(0, 200) : "<no response>";
}

// Accepts text only if the number uses up all of it: "000012" gives 12, while "12x" and "" fail. A
// minus sign passes, so callers check the range themselves. After a failure `out` may still have
// been changed, as "12x" leaves 12 in it.
bool parseWhole(std::string_view text, long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The same seed gives the same bytes on each run, so a failure can be repeated. The result can
// contain zero bytes, so treat it as sized data and not as a C string.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// 16 clients send their actions back to back on keep-alive connections while
// two more read the state and static files. Afterwards the shared folder holds
// exactly one well-formed request file per action, numbered 1..N without a gap.
TEST(ReliabilityLoad, ConcurrentActionsLoseNothingWhileReadersGetWholeAnswers) {
  RunningHelper h;
  // Declared after the helper so that it is destroyed first: its thread has stopped writing to the
  // folder before `h` goes away.
  HeartbeatWriter beat(h.ipc.path());
  const std::string state = "{\"version\":7,\"pad\":\"" + std::string(5000, 's') + "\"}";
  const std::string page = "<!doctype html><title>load</title>";
  const std::string blob = randomBytes(200000, 1);
  writeFile(h.ipc / "state.json", state);
  writeFile(h.web / "index.html", page);
  writeFile(h.web / "blob.bin", blob);

  const int clients = 16;
  const int perClient = scaled(5000);
  const int total = clients * perClient;
  Failures failures;
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  const auto started = std::chrono::steady_clock::now();

  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k) {
    readers.emplace_back([&] {
      HttpClient c(h.port);
      while (writing) {
        // The entries refer to the strings above rather than copying them, which holds because the
        // readers are joined before the test's locals go away.
        struct {
          const char* target;
          const std::string& want;
        } asks[] = {{"/state", state}, {"/", page}, {"/blob.bin", blob}};
        for (const auto& a : asks) {
          auto r = c.roundTrip("GET", a.target);
          if (!r || r->status != 200 || r->body != a.want) {
            failures.add(std::string("read ") + a.target + ": " + describe(r));
            return;
          }
          ++reads;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int client = 0; client < clients; ++client) {
    // `client` is captured by value because the loop changes it while the threads already started
    // are still using theirs.
    writers.emplace_back([&, client] {
      HttpClient c(h.port);
      for (int n = 0; n < perClient; ++n) {
        auto r = c.roundTrip(
            "POST", "/action?type=load&client=" + std::to_string(client) + "&n=" + std::to_string(n));
        if (!r || r->status != 202 || !r->body.empty()) {
          failures.add("action: " + describe(r));
          return;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Taken once the last writer is done but before the readers wind down, so the rate covers the
  // actions alone. The flag must be cleared before the readers are joined, or they would loop
  // forever.
  const double writeSeconds = secondsSince(started);
  writing = false;
  for (auto& t : readers) t.join();
  ASSERT_EQ(failures.count(), 0) << failures.text();

  // Sequence numbers start at 1, hence the extra slot; slot 0 stays unused. If every number lies
  // in 1..total, none repeats and there are `total` files, then no number can be missing.
  std::vector<char> seqSeen(static_cast<size_t>(total) + 1, 0);
  std::vector<char> actionSeen(static_cast<size_t>(total), 0);
  int files = 0;
  int temporaries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(h.ipc.path())) {
    const std::string name = entry.path().filename().string();
    // Counted before the name filter below, so a leftover .tmp file shows up whatever its name
    // starts with.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) ++temporaries;
    if (name.rfind("req-", 0) != 0) continue;
    ++files;
    SCOPED_TRACE(name);
    // The 9 is "req-" (4) plus ".json" (5), so a longer name has a non-empty id. For example,
    // "req-1700-000012.json" has 20 characters and the id is the 11 after the prefix,
    // "1700-000012", which splits into ns 1700 and seq 12.
    ASSERT_TRUE(name.size() > 9 && name.compare(name.size() - 5, 5, ".json") == 0);
    const std::string id = name.substr(4, name.size() - 9);
    const size_t dash = id.find('-');
    long long ns = 0, seq = 0;
    ASSERT_TRUE(dash != std::string::npos && parseWhole(std::string_view(id).substr(0, dash), ns) &&
                parseWhole(std::string_view(id).substr(dash + 1), seq));
    // The sequence part has at least six characters: "000012" passes and "12" does not. Longer
    // numbers are allowed.
    ASSERT_GE(id.size() - dash - 1, 6u);
    ASSERT_TRUE(seq >= 1 && seq <= total) << seq;
    // The post-increment yields the old mark, so the first use compares 0 with 0 and a second use
    // fails.
    ASSERT_EQ(seqSeen[static_cast<size_t>(seq)]++, 0) << "sequence number used twice";

    const std::string text = readFile(entry.path().string());
    Result<JsonTopLevel> top = readJsonTopLevel(text);
    ASSERT_TRUE(top.ok() && top.value().kind == JsonKind::Object) << text;
    const auto& m = top.value().members;
    ASSERT_EQ(m.size(), 4u) << text;
    // Members are compared by position, so the order in the file matters as well as the names. The
    // request's `type` parameter is expected under "action".
    const char* keys[] = {"action", "client", "id", "n"};
    for (size_t k = 0; k < 4; ++k) {
      ASSERT_EQ(m[k].rawName, keys[k]) << text;
      ASSERT_EQ(m[k].kind, JsonKind::String) << text;
    }
    auto value = [&](size_t k) {
      // The value still carries its quotes, which are cut off before unescaping. The check above
      // that each member is a string is what makes dropping two characters valid.
      std::string_view v = m[k].value;
      return unescapeJsonString(v.substr(1, v.size() - 2));
    };
    EXPECT_EQ(value(0), "load");
    EXPECT_EQ(value(2), id);
    long long client = -1, n = -1;
    ASSERT_TRUE(parseWhole(value(1), client) && parseWhole(value(3), n)) << text;
    ASSERT_TRUE(client >= 0 && client < clients && n >= 0 && n < perClient) << text;
    // Gives each action its own slot: client 3 with n 42 lands on 3 * 5000 + 42 = 15042 at full
    // scale. The range checks above keep the index below `total`.
    ASSERT_EQ(actionSeen[static_cast<size_t>(client * perClient + n)]++, 0) << "action written twice";
  }
  EXPECT_EQ(files, total);
  EXPECT_EQ(temporaries, 0);

  const std::string log = h.process().stderrText();
  size_t logged = 0;
  // Stepping one past each hit makes the next search find the following log line instead of the
  // same one again.
  for (size_t at = 0; (at = log.find("Z action load {", at)) != std::string::npos; ++at) ++logged;
  EXPECT_EQ(logged, static_cast<size_t>(total));

  figure("load.actions", std::to_string(total) + " (" + std::to_string(clients) + " clients x " +
                             std::to_string(perClient) + ")");
  figure("load.request_files", std::to_string(files) + ", sequence numbers 1.." + std::to_string(total) +
                                   " each once, " + std::to_string(temporaries) + " .tmp left");
  figure("load.reads_alongside", std::to_string(reads.load()) + " (state, page, 200 kB file), all complete");
  figure("load.actions_per_second", std::to_string(static_cast<long>(total / writeSeconds)));
}

// Thousands of idle keep-alive connections each hold a descriptor of the helper;
// requests on fresh connections still succeed, and once the crowd leaves the
// helper is back to the descriptors and threads it started with.
TEST(ReliabilityLoad, ThousandsOfOpenConnectionsLeaveRoomForNewOnes) {
  const int held = scaled(5000);
  // Must come before the helper starts, because a child process inherits the limit. Both ends of
  // each connection need a descriptor, one here and one in the helper. With 5000 connections it
  // asks for 6000 and skips the test below 5200.
  if (raiseFileLimit(static_cast<rlim_t>(held) + 1000) < static_cast<rlim_t>(held) + 200) {
    GTEST_SKIP() << "descriptor limit too low for " << held << " connections";
  }
  RunningHelper h;
  HeartbeatWriter beat(h.ipc.path());
  writeFile(h.ipc / "state.json", "{\"n\":1}");
  const pid_t pid = h.process().pid();
  {
    // This connection closes at the end of the block, before the baseline is taken, so whatever
    // the helper sets up for its first request counts as part of its resting state.
    HttpClient warm(h.port);
    ASSERT_TRUE(warm.roundTrip("GET", "/state"));
  }
  const auto [baseFds, baseThreads] = restingCounts(pid);

  std::vector<std::unique_ptr<HttpClient>> crowd;
  crowd.reserve(static_cast<size_t>(held));
  for (int i = 0; i < held; ++i) {
    auto c = std::make_unique<HttpClient>(h.port);
    ASSERT_TRUE(c->connected()) << "connection " << i;
    // A successful connect may only mean that the kernel has queued the connection. An answer
    // proves the helper has accepted it, which the descriptor check after the loop relies on.
    auto r = c->roundTrip("GET", "/state");
    ASSERT_TRUE(r && r->status == 200 && r->body == "{\"n\":1}") << "connection " << i << ": " << describe(r);
    crowd.push_back(std::move(c));
  }
  const int peakThreads = liveThreads(pid);
  const int peakFds = openDescriptors(pid);
  EXPECT_GE(peakFds, baseFds + held);

  const int fresh = 100;
  for (int i = 0; i < fresh; ++i) {
    HttpClient c(h.port);
    // Odd rounds post an action and expect 202, even rounds read the state and expect 200.
    auto r = c.roundTrip(i % 2 ? "POST" : "GET", i % 2 ? "/action?type=fresh" : "/state");
    ASSERT_TRUE(r && r->status == (i % 2 ? 202 : 200)) << "fresh " << i << ": " << describe(r);
  }
  // The held connections still answer.
  for (int i = 0; i < held; i += held / 10 + 1) {
    // A sample spread over the crowd: 5000 connections give a step of 501, so ten are asked, from
    // 0 to 4509. The added 1 keeps the step above zero for crowds smaller than ten.
    auto r = crowd[static_cast<size_t>(i)]->roundTrip("GET", "/state");
    ASSERT_TRUE(r && r->status == 200) << "held " << i;
  }
  // Closes all the held connections. The helper notices this in its own time, so the counts are
  // polled for up to 60 seconds rather than compared at once.
  crowd.clear();
  EXPECT_TRUE(settlesTo(pid, baseFds, baseThreads, 60))
      << "fds " << openDescriptors(pid) << " of " << baseFds << ", threads " << liveThreads(pid) << " of "
      << baseThreads;

  figure("connections.held_open", std::to_string(held) + " (helper peak " + std::to_string(peakThreads) +
                                      " threads, " + std::to_string(peakFds) + " descriptors)");
  figure("connections.fresh_while_held", std::to_string(fresh) + " requests, all answered");
  figure("connections.after",
         std::to_string(openDescriptors(pid)) + " descriptors, " + std::to_string(liveThreads(pid)) +
             " threads (at rest: " + std::to_string(baseFds) + ", " + std::to_string(baseThreads) + ")");
}

// Clients that go away at every stage: before the head is complete, in the
// middle of a body, a few kB into a 1 MB render (closing or resetting), with
// pipelined requests unread, or without sending anything. Each connection's
// thread and descriptor must go with it.
TEST(ReliabilityLoad, VanishingClientsLeaveNoThreadOrDescriptorBehind) {
  RunningHelper h;
  HeartbeatWriter beat(h.ipc.path());
  const std::string render = randomBytes(1 << 20, 2);
  writeFile(h.ipc / "renders/big.png", render);
  writeFile(h.ipc / "state.json", "{\"pad\":\"" + std::string(300000, 'p') + "\"}");
  const pid_t pid = h.process().pid();
  const auto [baseFds, baseThreads] = restingCounts(pid);

  auto reset = [](HttpClient& c) {
    // Lingering switched on with a time of zero makes the later close send a reset instead of an
    // orderly end. It has to be set while the socket is still open.
    linger l{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  };
  const std::string renderGet = "GET /renders/big.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Kind {
    const char* name;
    std::function<bool(HttpClient&)> run;  // false when the client could not play its part
  } kinds[] = {
      {"silent", [](HttpClient&) { return true; }},
      {"half a head", [](HttpClient& c) { return c.send("GET /state HTTP/1.1\r\nHo"); }},
      {"half a body",
       [](HttpClient& c) {
         // Sends 10 of the 100000 bytes announced, so the body is still 99990 bytes short when the
         // client closes.
         return c.send("POST /state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n0123456789");
       }},
      {"render, closed after 4 kB",
       [&](HttpClient& c) { return c.send(renderGet) && c.readAtLeast(4096).size() >= 4096; }},
      {"render, reset after 4 kB",
       [&](HttpClient& c) {
         // The reset option is set after reading but takes effect when the client is destroyed,
         // once `run` has returned.
         bool ok = c.send(renderGet) && c.readAtLeast(4096).size() >= 4096;
         reset(c);
         return ok;
       }},
      {"chunked state, closed after 4 kB",
       [&](HttpClient& c) {
         return c.send("GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
                c.readAtLeast(4096).size() >= 4096;
       }},
      {"HTTP/1.0 state, reset after 4 kB",
       [&](HttpClient& c) {
         // HTTP/1.0 has no chunked encoding, so the same state has to be delivered in a different
         // form than in the case above.
         bool ok = c.send("GET /state HTTP/1.0\r\n\r\n") && c.readAtLeast(4096).size() >= 4096;
         reset(c);
         return ok;
       }},
      {"eight renders pipelined, none read",
       [&](HttpClient& c) {
         std::string eight;
         for (int i = 0; i < 8; ++i) eight += renderGet;
         return c.send(eight);
       }},
  };
  const int each = scaled(200);
  Failures failures;
  std::vector<std::thread> threads;
  for (const Kind& kind : kinds) {
    // `kind` is a reference into `kinds`, so each thread keeps its own entry although the capture
    // is by reference. The array outlives the threads because they are joined below.
    threads.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        // The client is destroyed at the end of each round, and that close is the vanishing
        // itself. A failed round is recorded and the thread carries on with the next.
        HttpClient c(h.port, 5000);
        if (!c.connected() || !kind.run(c)) failures.add(kind.name);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.count(), 0) << failures.text();

  EXPECT_TRUE(settlesTo(pid, baseFds, baseThreads, 30))
      << "fds " << openDescriptors(pid) << " of " << baseFds << ", threads " << liveThreads(pid) << " of "
      << baseThreads;
  // Taken before the next client connects, so the printed figures do not include its connection.
  const int afterFds = openDescriptors(pid);
  const int afterThreads = liveThreads(pid);
  HttpClient after(h.port);
  auto r = after.roundTrip("GET", "/renders/big.png");
  ASSERT_TRUE(r && r->status == 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of random bytes.
  EXPECT_TRUE(r->body == render);
  EXPECT_EQ(h.process().waitExit(0), -1) << "the helper has ended";

  figure("vanishing.clients", std::to_string(each * static_cast<int>(std::size(kinds))) + " (" +
                                  std::to_string(std::size(kinds)) + " kinds x " + std::to_string(each) +
                                  ")");
  figure("vanishing.after", std::to_string(afterFds) + " descriptors, " + std::to_string(afterThreads) +
                                " threads (at rest: " + std::to_string(baseFds) + ", " +
                                std::to_string(baseThreads) + ")");
}

}  // namespace
}  // namespace pb::testing
