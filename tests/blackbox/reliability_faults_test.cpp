// The real helper when its surroundings fail: the shared folder removed, folders
// standing where its files must go, the state file replaced while being read,
// the renders folder replaced by a file, descriptors exhausted, and standard
// error closed or its reader gone.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/reliability_support.h"

namespace pb::testing {
namespace {

namespace fs = std::filesystem;

const std::string kFallbackState = "{\"version\":0,\"phase\":\"starting\"}";

std::string describe(const std::optional<HttpAnswer>& r) {
  return r ? r->head + r->body : "<no response>";
}

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) out.push_back(name);
  }
  return out;
}

int countRequestFiles(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("req-", 0) == 0 && name.find(".tmp") == std::string::npos) ++n;
  }
  return n;
}

// The folder removed under the running helper: actions fail with the open
// error (logged, 500 "write failed"), the state falls back, the page is still
// served, nothing is recreated, and once the heartbeat is gone for more than
// 10 s the watchdog ends the helper with status 0.
TEST(ReliabilityFaults, SharedFolderRemovedWhileServing) {
  RunningHelper h;
  HeartbeatWriter beat(h.ipc.path());
  writeFile(h.web / "index.html", "page");
  HttpClient c(h.port);
  auto first = c.roundTrip("POST", "/action?type=before");
  ASSERT_TRUE(first && first->status == 202) << describe(first);
  // Past the watchdog's first ticks, so it has seen a readable heartbeat.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  beat.stop();
  fs::remove_all(h.ipc.path());
  ASSERT_FALSE(fileExists(h.ipc.path()));
  auto failed = c.roundTrip("POST", "/action?type=gone");
  ASSERT_TRUE(failed) << "no answer";
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "write failed\n");
  const std::string missing = systemReason("no such file or directory", "path not found");
  const std::regex logged("Z action gone: write failed: open " +
                          std::regex_replace(loggedPath(h.ipc / "req-"), std::regex(R"([\\.])"), R"(\$&)") +
                          "[0-9]{19}-000002\\.json\\.tmp: " + missing + "\n");
  EXPECT_TRUE(std::regex_search(h.process().stderrText(), logged)) << h.process().stderrText();

  // Serving goes on until the watchdog gives up on the vanished heartbeat.
  int served = 0;
  for (;;) {
    HttpClient fresh(h.port, 2000);
    auto state = fresh.roundTrip("GET", "/state");
    auto page = fresh.roundTrip("GET", "/");
    auto action = fresh.roundTrip("POST", "/action?type=gone");
    if (!state || !page || !action) break;
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->body, kFallbackState);
    EXPECT_EQ(page->body, "page");
    EXPECT_EQ(action->status, 500);
    ++served;
    if (h.process().waitExit(0.3) != -1) break;
  }
  EXPECT_EQ(h.process().waitExit(5), 0);
  const std::string log = h.process().stderrText();
  EXPECT_TRUE(std::regex_search(log, std::regex("Z no readable heartbeat for 1[01] s: exiting\n$"))) << log;
  EXPECT_NE(
      log.find("alive file failed: open " + loggedPath(h.ipc / "helper-alive.json.tmp") + ": " + missing),
      std::string::npos);
  EXPECT_GE(served, 5);
  EXPECT_FALSE(fileExists(h.ipc.path())) << "the shared folder was recreated";
  figure("faults.folder_removed", std::to_string(served) +
                                      " rounds of state, page and action served after removal; "
                                      "exit status 0 by the watchdog");
}

// Folders where the ready and alive files must go: each rename is refused with
// "file exists", the temporary file is removed, the folders stay as they were,
// and actions are still written.
TEST(ReliabilityFaults, FolderWhereTheHelpersFileMustGo) {
  TempDir ipc, web;
  for (const char* name : {"helper-ready.json", "helper-alive.json"}) {
    fs::create_directory(ipc / name);
    writeFile(ipc / name + "/keep", "k");
  }
  HeartbeatWriter beat(ipc.path());
  const int port = freePort();
  HelperProcess p({"-port", std::to_string(port), "-ipc", ipc.path(), "-web", web.path()});
  ASSERT_TRUE(waitForLog(p, "listening on", 10)) << p.stderrText();
  auto line = [&](const std::string& what, const std::string& file) {
    return what + " failed: rename " + loggedPath(ipc / file + ".tmp") + " " + loggedPath(ipc / file) +
           ": file exists\n";
  };
  EXPECT_NE(p.stderrText().find(line("ready file", "helper-ready.json")), std::string::npos)
      << p.stderrText();
  ASSERT_TRUE(waitForLog(p, line("alive file", "helper-alive.json"), 5)) << p.stderrText();

  HttpClient c(port);
  auto r = c.roundTrip("POST", "/action?type=still");
  ASSERT_TRUE(r && r->status == 202) << describe(r);
  EXPECT_EQ(countRequestFiles(ipc.path()), 1);
  // The alive task renames once a second; a temporary file may exist only for
  // the instant of a write, never between ticks.
  bool clean = false;
  for (int i = 0; i < 20 && !clean; ++i) {
    clean = temporaries(ipc.path()).empty();
    if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(clean) << temporaries(ipc.path()).front();
  for (const char* name : {"helper-ready.json", "helper-alive.json"}) {
    EXPECT_TRUE(fs::is_directory(ipc / name)) << name;
    EXPECT_EQ(readFile(ipc / name + "/keep"), "k") << name;
  }
  EXPECT_EQ(p.waitExit(0), -1) << "the helper has ended";
  figure("faults.folder_at_target",
         "ready and alive renames refused with \"file exists\", no .tmp left, serving on");
}

// The version-th state the plugin writes: its number and padding of a length
// fixed by the number, some under and some over the 2,048-byte buffer.
std::string stateVersion(int v) {
  const size_t pad = static_cast<size_t>(v) * 7919 % 6000;
  return "{\"v\":" + std::to_string(v) + ",\"pad\":\"" + std::string(pad, static_cast<char>('a' + v % 26)) +
         "\"}";
}

// The plugin renames new versions of state.json over the old one without a
// pause while readers ask for it: every answer is exactly one whole version.
TEST(ReliabilityFaults, StateReplacedWhileBeingRead) {
  RunningHelper h;
  HeartbeatWriter beat(h.ipc.path());
  const std::string state = h.ipc / "state.json";
  writeFile(state, stateVersion(0));
  std::atomic<bool> reading{true};
  std::atomic<int> versions{1};
  std::thread plugin([&] {
    for (int v = 1; reading; ++v) {
      writeFile(state + ".new", stateVersion(v));
      ::rename((state + ".new").c_str(), state.c_str());
      versions = v + 1;
    }
  });
  const int perReader = scaled(2000);
  std::atomic<int> whole{0}, torn{0}, changes{0}, chunked{0};
  std::vector<std::thread> readers;
  for (int k = 0; k < 4; ++k) {
    readers.emplace_back([&] {
      HttpClient c(h.port);
      int last = -1;
      for (int i = 0; i < perReader; ++i) {
        auto r = c.roundTrip("GET", "/state");
        int v = r && r->body.rfind("{\"v\":", 0) == 0 ? std::atoi(r->body.c_str() + 5) : -1;
        if (!r || r->status != 200 || v < 0 || r->body != stateVersion(v)) {
          ++torn;
          continue;
        }
        ++whole;
        chunked += r->framing == Framing::Chunked;
        changes += v != last;
        last = v;
      }
    });
  }
  for (auto& t : readers) t.join();
  reading = false;
  plugin.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(whole.load(), 4 * perReader);
  EXPECT_GT(changes.load(), 4) << "the state never changed under the readers";
  figure("faults.state_replaced", std::to_string(whole.load()) + " reads (" + std::to_string(chunked.load()) +
                                      " chunked) across " + std::to_string(versions.load()) +
                                      " versions renamed over each other, " + std::to_string(torn.load()) +
                                      " torn");
}

// The renders folder replaced by a file, a dangling link or a link to itself:
// renders answer with error statuses, everything else is unaffected, and a
// restored folder is served again.
TEST(ReliabilityFaults, RendersFolderReplacedByAFile) {
  RunningHelper h;
  HeartbeatWriter beat(h.ipc.path());
  const std::string renders = h.ipc / "renders";
  writeFile(renders + "/a.png", "png");
  HttpClient c(h.port);
  auto ok = c.roundTrip("GET", "/renders/a.png");
  ASSERT_TRUE(ok && ok->status == 200 && ok->body == "png") << describe(ok);

  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"file", [&] { writeFile(renders, "not a folder"); }},
      {"dangling link", [&] { fs::create_symlink(h.ipc / "nowhere", renders); }},
      {"link to itself", [&] { fs::create_symlink(renders, renders); }},
      {"missing", [] {}},
  };
  int answers = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(renders);
    k.make();
    for (const char* target : {"/renders/a.png", "/renders/", "/renders/x/y.png", "/renders/a.png/"}) {
      SCOPED_TRACE(target);
      auto r = c.roundTrip("GET", target);
      ASSERT_TRUE(r) << "no answer";
      EXPECT_TRUE(r->status == 404 || r->status == 500) << describe(r);
      EXPECT_EQ(headerValue(r->head, "content-type"), "text/plain; charset=utf-8");
      ASSERT_FALSE(r->body.empty());
      EXPECT_EQ(r->body.back(), '\n');
      ++answers;
    }
    auto state = c.roundTrip("GET", "/state");
    ASSERT_TRUE(state && state->status == 200);
  }
  fs::remove_all(renders);
  fs::create_directory(renders);
  writeFile(renders + "/a.png", "png");
  auto back = c.roundTrip("GET", "/renders/a.png");
  ASSERT_TRUE(back && back->status == 200 && back->body == "png") << describe(back);
  EXPECT_EQ(h.process().waitExit(0), -1) << "the helper has ended";
  figure("faults.renders_replaced",
         std::to_string(answers) + " requests for renders answered 404/500 across " +
             std::to_string(std::size(cases)) + " replacements; restored folder served");
}

// The descriptor limit under which the process has exactly `free` numbers left.
int limitLeavingFree(pid_t pid, int free) {
  std::vector<char> used(65536, 0);
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    size_t fd = std::stoul(e.path().filename().string());
    if (fd < used.size()) used[fd] = 1;
  }
  int n = 0;
  for (; free > 0; ++n) free -= !used[static_cast<size_t>(n)];
  return n;
}

// With no descriptor to spare, accepting fails and backs off from 5 ms; as
// soon as a client leaves, the waiting connection is accepted and answered
// without any other help.
TEST(ReliabilityFaults, DescriptorsExhaustedUntilAClientLeaves) {
  if (std::getenv("PB_SANITIZED") != nullptr) {
    // UBSan's vptr check probes memory through a pipe: with no descriptor left
    // the probe fails and a sound shared_ptr is reported as corrupt.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  }
  RunningHelper h;
  HeartbeatWriter beat(h.ipc.path());
  const pid_t pid = h.process().pid();
  restingCounts(pid);
  rlimit tight{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &tight), 0);
  tight.rlim_cur = static_cast<rlim_t>(limitLeavingFree(pid, 2));
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  // Clients are answered until the descriptors run out; the first one left
  // waiting stays connected in the backlog.
  std::vector<std::unique_ptr<HttpClient>> held;
  std::unique_ptr<HttpClient> waiting;
  for (int i = 0; i < 20 && !waiting; ++i) {
    auto c = std::make_unique<HttpClient>(h.port, 1000);
    ASSERT_TRUE(c->send("GET /renders HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = c->answer();
    if (r) {
      ASSERT_EQ(r->status, 301) << describe(r);
      held.push_back(std::move(c));
    } else {
      waiting = std::move(c);
    }
  }
  ASSERT_TRUE(waiting) << "20 clients answered under the cut limit";
  ASSERT_FALSE(held.empty()) << h.process().stderrText();
  const std::string line = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(h.port) +
                           ": accept4: too many open files; retrying in ";
  ASSERT_TRUE(waitForLog(h.process(), line + "5ms\n", 10)) << h.process().stderrText();
  held.front().reset();
  std::optional<HttpAnswer> r;
  for (int i = 0; i < 5 && !r; ++i) r = waiting->answer();  // up to 5 s
  ASSERT_TRUE(r) << h.process().stderrText();
  EXPECT_EQ(r->status, 301);
  const std::string log = h.process().stderrText();
  size_t retries = 0;
  for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++retries;
  EXPECT_EQ(h.process().waitExit(0), -1) << "the helper has ended";
  figure("faults.descriptors_exhausted", std::to_string(retries) +
                                             " accept retries logged; the waiting client was answered once a "
                                             "descriptor was free");
}

// Starts the helper with port 0, standard error `errFd` (-1: closed) and, when
// `closeOthers`, standard input and output closed too; returns its pid.
pid_t spawnHelper(const std::string& ipc, const std::string& web, int errFd, bool closeOthers) {
  HelperCommand command({"-port", "0", "-ipc", ipc, "-web", web});
  pid_t pid = ::fork();
  if (pid == 0) {
    if (errFd >= 0) {
      ::dup2(errFd, 2);
    } else {
      ::close(2);
    }
    if (closeOthers) {
      ::close(0);
      ::close(1);
    }
    ::execv(command.path(), command.argv());
    ::_exit(127);
  }
  return pid;
}

int readyPort(const std::string& ipc) {
  const std::string ready = ipc + "/helper-ready.json";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(helperStartSeconds());
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = readFile(ready);
    size_t at = text.find("\"port\":");
    if (at != std::string::npos) return std::atoi(text.c_str() + at + 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Raw wait status of `pid` within `seconds`, or -1 (the process is then killed).
int waitStatus(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// Standard error closed (alone, or with standard input and output): the log
// lines go nowhere, never into a client's connection, and serving goes on.
TEST(ReliabilityFaults, StandardErrorClosedServingGoesOn) {
  for (bool closeOthers : {false, true}) {
    SCOPED_TRACE(closeOthers ? "0, 1 and 2 closed" : "2 closed");
    TempDir ipc, web;
    writeFile(web / "index.html", "page");
    HeartbeatWriter beat(ipc.path());
    const pid_t pid = spawnHelper(ipc.path(), web.path(), -1, closeOthers);
    const int port = readyPort(ipc.path());
    ASSERT_GT(port, 0);
    // Several connections at once, so one may hold a low descriptor number.
    std::vector<std::unique_ptr<HttpClient>> conns;
    for (int i = 0; i < 4; ++i) conns.push_back(std::make_unique<HttpClient>(port, 3000));
    for (int round = 0; round < 3; ++round) {
      for (auto& c : conns) {
        auto a = c->roundTrip("POST", "/action?type=quiet");
        ASSERT_TRUE(a && a->status == 202 && a->body.empty()) << describe(a);
        auto p = c->roundTrip("GET", "/");
        ASSERT_TRUE(p && p->status == 200 && p->body == "page") << describe(p);
      }
    }
    EXPECT_EQ(countRequestFiles(ipc.path()), 12);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the helper has ended";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  figure("faults.stderr_closed",
         "12 actions and 12 page loads served with standard error closed (alone and with 0, 1)");
}

// Standard error a pipe whose reader leaves during serving: requests that log
// nothing are served, and the next log line (an action's) ends the helper (by
// SIGPIPE; on Windows with status 1) after its request file is written.
TEST(ReliabilityFaults, StandardErrorReaderGoneEndsAtTheNextLine) {
  TempDir ipc, web;
  HeartbeatWriter beat(ipc.path());
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = spawnHelper(ipc.path(), web.path(), p[1], false);
  ::close(p[1]);
  std::string seen;
  char buf[4096];
  while (seen.find("listening on") == std::string::npos) {
    pollfd pf{p[0], POLLIN, 0};
    ASSERT_GT(::poll(&pf, 1, 10000), 0) << seen;
    ssize_t n = ::read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  // The start's other lines (a warning about the folder) are read too, until
  // the helper has been quiet for half a second.
  for (pollfd pf{p[0], POLLIN, 0}; ::poll(&pf, 1, 500) > 0;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  const int port = readyPort(ipc.path());
  ASSERT_GT(port, 0);
  HttpClient c(port, 5000);
  auto state = c.roundTrip("GET", "/state");
  ASSERT_TRUE(state && state->status == 200) << describe(state);
  auto action = c.roundTrip("POST", "/action?type=last");
  EXPECT_FALSE(action) << "answered after the log line: " << describe(action);
  const int status = waitStatus(pid, 10);
  EXPECT_TRUE(status != -1 && endedByLostStandardError(status)) << "status " << status;
  EXPECT_EQ(countRequestFiles(ipc.path()), 1) << "the action's file was not written before the line";
  figure("faults.stderr_broken",
         "helper ended by SIGPIPE at the action's log line; its request file was kept");
}

}  // namespace
}  // namespace pb::testing
