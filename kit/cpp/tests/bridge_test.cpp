#include <fcntl.h>
#include <gtest/gtest.h>
#include <pagebridge/bridge.h>
#include <pagebridge/helper_launch.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "bridge_fixtures.h"
#include "fake_clock.h"
#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::kit {
namespace {

using pb::testing::TempDir;

TEST(ReadyFile, NamesTheHelperAndAUsablePort) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // "pid:port", or the error
  };
  const Case cases[] = {
      {"ready", R"({"pid":42,"port":43123})", "42:43123"},
      {"port zero", R"({"pid":42,"port":0})", "ready file names port 0"},
      {"port too big", R"({"pid":42,"port":65536})", "ready file names port 65536"},
      {"no port", R"({"pid":42})", "ready file lacks pid or port"},
      {"port as text", R"({"pid":42,"port":"80"})", "ready file lacks pid or port"},
      {"half written", R"({"pid":4)", "offset 8: expected ',' or '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ReadyInfo> got = parseReady(c.bytes);
    std::string text =
        got ? std::to_string(got.value().pid) + ":" + std::to_string(got.value().port) : got.error().message;
    EXPECT_EQ(text, c.want);
  }
}

TEST(SpawnHelper, ReportsAFailedExecAndAnEarlyExit) {
  TempDir ipc;
  Result<ProcessId> missing = spawnHelper(ipc / "no-such-helper", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "exec " + (ipc / "no-such-helper") + ": no such file or directory");

  // A stale ready file of another process is not taken for this helper's.
  pb::testing::writeFile(ipc / "helper-ready.json", R"({"pid":1,"port":9423})");
  Result<ProcessId> quits = spawnHelper("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(quits.ok());
  Result<ReadyInfo> ready = waitForReady(ipc.path(), quits.value(), 10 * int64_t{1000000000});
  ASSERT_FALSE(ready.ok());
  EXPECT_EQ(ready.error().message, "helper exited with status 3 before it was ready");
}

// The helper gets /dev/null for input, the log descriptor for output, and no
// other descriptor of the plugin's, close-on-exec or not.
TEST(SpawnHelper, HandsTheChildOnlyItsStandardDescriptors) {
  TempDir dir;
  int leaked = ::open(dir.path().c_str(), O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 3);
  int log = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(log, 3);
  Result<ProcessId> child = spawnHelper("/bin/sh", {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0"}, log);
  ::close(leaked);
  ::close(log);
  ASSERT_TRUE(child.ok()) << child.error().message;
  int status = 0;
  ASSERT_EQ(::waitpid(child.value(), &status, 0), child.value());
  EXPECT_EQ(pb::testing::readFile(dir / "log"), "0\n1\n2\n/dev/null\n");
}

// The real helper: started on a free port, fed a heartbeat, ended on request.
TEST(Bridge, StartsTheHelperAndKnowsWhenItIsGone) {
  TempDir ipc, web;
  BridgeOptions o = optionsFor(ipc, web, PB_BINARY);
  ASSERT_EQ(::mkdir((ipc / "shared").c_str(), 0755), 0);
  pb::testing::writeFile(ipc / "shared/req-1-000001.json", R"({"action":"toggle","id":"1-000001"})");

  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message;
  Bridge& bridge = *started.value();
  EXPECT_GT(bridge.port(), 0);
  EXPECT_EQ(bridge.url(), "http://127.0.0.1:" + std::to_string(bridge.port()) + "/");
  int fd = pb::testing::connectLoopback(bridge.port());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(pb::testing::fileExists(ipc / "shared/renders"));
  EXPECT_FALSE(pb::testing::fileExists(ipc / "shared/req-1-000001.json"));  // leftover dropped
  EXPECT_NE(pb::testing::readFile(ipc / "shared/heartbeat.json").find("\"ts_ms\":"), std::string::npos);
  EXPECT_EQ(bridge.checkHelper(), std::nullopt);

  Result<std::string> render = bridge.writeRender("<svg/>", ".svg");
  ASSERT_TRUE(render.ok());
  ASSERT_TRUE(bridge.publishState(R"({"version":1,"render":")" + render.value() + "\"}").ok());
  EXPECT_EQ(pb::testing::readFile(ipc / ("shared/renders/" + render.value())), "<svg/>");
  EXPECT_EQ(pb::testing::readFile(ipc / "shared/state.json"),
            R"({"version":1,"render":")" + render.value() + "\"}");

  ::kill(bridge.helperPid(), SIGKILL);
  std::optional<std::string> gone = bridge.waitForHelperExit(std::chrono::milliseconds(5000));
  EXPECT_EQ(gone, "helper killed by signal 9 (Killed)");
  EXPECT_EQ(bridge.checkHelper(), "helper killed by signal 9 (Killed)");
}

// A helper that is ready but never counts is given up after the allowed stall,
// on the bridge's clock, and ended.
TEST(Bridge, GivesUpOnAHelperWhoseAliveCountStalls) {
  TempDir ipc, web;
  TempDir bin;
  const std::string fake = bin / "fake-helper";
  // Writes a ready file for its own pid, one alive file, then hangs.
  pb::testing::writeFile(fake,
                         "#!/bin/sh\n"
                         "while [ $# -gt 0 ]; do [ \"$1\" = -ipc ] && ipc=$2; shift; done\n"
                         "printf '{\"count\":1,\"pid\":%d}' $$ > \"$ipc/helper-alive.json\"\n"
                         "printf '{\"pid\":%d,\"port\":40000}' $$ > \"$ipc/helper-ready.json\"\n"
                         "exec sleep 60\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  FakeClock clock;
  BridgeOptions o = optionsFor(ipc, web, fake);
  o.clock = &clock;
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message;
  Bridge& bridge = *started.value();
  EXPECT_EQ(bridge.port(), 40000);

  EXPECT_EQ(bridge.checkHelper(), std::nullopt);
  clock.mono += std::chrono::nanoseconds(kAliveStall).count();
  EXPECT_EQ(bridge.checkHelper(), std::nullopt);
  clock.mono += 1;
  std::string stalled = "helper stopped counting (alive file unchanged for ";
  stalled.append(std::to_string(kAliveStall.count())).append(" s)");
  EXPECT_EQ(bridge.checkHelper(), stalled);
  EXPECT_EQ(::kill(bridge.helperPid(), 0), -1);  // ended and reaped
}

}  // namespace
}  // namespace pb::kit

namespace pb::kit {
namespace {

// Whatever goes wrong while starting, start() says why and leaves nothing
// running: no helper, no heartbeat thread.
TEST(Bridge, StartFailsCleanly) {
  struct Case {
    std::string name;
    std::string script;  // empty: no helper binary at all
    std::string want;    // the error; "@" stands for the missing binary's path
  };
  const Case cases[] = {
      {"missing helper", "", "exec @: no such file or directory"},
      {"never ready", "exec sleep 60\n", "no ready file from the helper after 300 ms"},
      {"dies before ready", "exit 3\n", "helper exited with status 3 before it was ready"},
      {"killed before ready", "kill -9 $$\n", "helper killed by signal 9 (Killed) before it was ready"},
      {"ready file of another process",
       "printf '{\"pid\":1,\"port\":9}' > \"$ipc/helper-ready.json\"\nexec sleep 60\n",
       "no ready file from the helper after 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ipc, web, bin;
    const std::string helper = c.script.empty() ? bin / "no-such-helper" : fakeHelper(bin, c.script);
    BridgeOptions o = optionsFor(ipc, web, helper);
    o.readyTimeout = std::chrono::milliseconds(300);
    o.heartbeatPeriod = std::chrono::milliseconds(10);
    Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
    ASSERT_FALSE(started.ok());
    std::string want = c.want;
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, helper);
    EXPECT_EQ(started.error().message, want);

    if (!c.script.empty()) {
      const pid_t pid = std::atoi(pb::testing::readFile(ipc / "pid").c_str());
      ASSERT_GT(pid, 0);
      EXPECT_EQ(::kill(pid, 0), -1) << "the helper still runs (or was not reaped)";
    }
    // The heartbeat stopped with the failed start.
    const std::string beat = pb::testing::readFile(ipc / "shared/heartbeat.json");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pb::testing::readFile(ipc / "shared/heartbeat.json"), beat);
  }
}

// A helper that dies after it was ready is reported by checkHelper, whatever
// way it went.
TEST(Bridge, ReportsAHelperThatDies) {
  struct Case {
    std::string name;
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"exits", "printf '{\"pid\":%d,\"port\":40000}' $$ > \"$ipc/helper-ready.json\"\nsleep 0.1\nexit 4\n",
       "helper exited with status 4"},
      {"is killed",
       "printf '{\"pid\":%d,\"port\":40000}' $$ > \"$ipc/helper-ready.json\"\nsleep 0.1\nkill -9 $$\n",
       "helper killed by signal 9 (Killed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ipc, web, bin;
    Result<std::unique_ptr<Bridge>> started = Bridge::start(optionsFor(ipc, web, fakeHelper(bin, c.script)));
    ASSERT_TRUE(started.ok()) << started.error().message;
    Bridge& bridge = *started.value();
    EXPECT_EQ(bridge.waitForHelperExit(std::chrono::milliseconds(10000)), c.want);
    EXPECT_EQ(bridge.checkHelper(), c.want);
  }
}

// With no shared folder named, the kit makes a private one in the user's
// runtime folder and removes it with the bridge.
TEST(Bridge, MakesAPrivateSharedFolderWhenNoneIsNamed) {
  TempDir runtime, web;
  const char* before = ::getenv("XDG_RUNTIME_DIR");
  const std::string saved = before ? before : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  BridgeOptions o;
  o.helperPath = PB_BINARY;
  o.webDir = web.path();
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  if (before) {
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(started.ok()) << started.error().message;
  const std::string ipc = started.value()->ipcDir();
  EXPECT_EQ(ipc.rfind(runtime / "pagebridge-", 0), 0u) << ipc;
  struct stat st {};
  ASSERT_EQ(::stat(ipc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((ipc + "/renders").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  started.value().reset();
  EXPECT_FALSE(pb::testing::fileExists(ipc));
}

}  // namespace
}  // namespace pb::kit

namespace pb::kit {
namespace {

// Sends one action to the helper as a page would and returns the status line.
std::string postAction(int port, const std::string& query) {
  int fd = pb::testing::connectLoopback(port);
  if (fd < 0) return "no connection";
  const std::string request = "POST /action?" + query +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                              "Connection: close\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return "short write";
  }
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// The road of an action through the real helper: POST /action, a request
// file, waitForRequests woken by its arrival. A corrupt file on the way is
// reported and removed, and the wait goes on.
TEST(Bridge, WaitForRequestsHandsOverActionsAsTheyLand) {
  TempDir ipc, web;
  Result<std::unique_ptr<Bridge>> started = Bridge::start(optionsFor(ipc, web, PB_BINARY));
  ASSERT_TRUE(started.ok()) << started.error().message;
  Bridge& bridge = *started.value();
  std::vector<std::string> seen, problems;
  auto handle = [&](const Request& r) {
    seen.push_back(r.action + " " + (r.params.count("value") ? r.params.at("value") : ""));
  };
  auto problem = [&](const RequestProblem& p) { problems.push_back(p.fileName + ": " + p.error.message); };

  // Nothing pending: the wait ends at its time-out with nothing handled.
  Result<size_t> none = bridge.waitForRequests(std::chrono::milliseconds(50), handle, problem);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), 0u);

  std::thread page([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pb::testing::writeFile(ipc / "shared/req-5-000009.json.tmp", "{\"action\":");
    ::rename((ipc / "shared/req-5-000009.json.tmp").c_str(), (ipc / "shared/req-5-000009.json").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(postAction(bridge.port(), "type=set-gain&value=-3.5"), "HTTP/1.1 202 Accepted");
  });
  size_t handled = 0;
  for (int round = 0; round < 10 && handled == 0; ++round) {
    Result<size_t> got = bridge.waitForRequests(std::chrono::seconds(10), handle, problem);
    ASSERT_TRUE(got.ok()) << got.error().message;
    handled = got.value();
  }
  page.join();
  EXPECT_EQ(handled, 1u);
  EXPECT_EQ(seen, std::vector<std::string>{"set-gain -3.5"});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].rfind("req-5-000009.json: offset ", 0), 0u) << problems[0];
  EXPECT_FALSE(pb::testing::fileExists(ipc / "shared/req-5-000009.json"));
}

// A full disk: publishing fails with the system's reason, the page keeps the
// previous state, no temporary file is left, and the heartbeat reports its
// failures once per run of them.
TEST(Bridge, PublishingOnAFullDiskFailsCleanly) {
  TempDir ipc, web;
  std::atomic<int> heartbeatErrors{0};
  BridgeOptions o = optionsFor(ipc, web, PB_BINARY);
  o.heartbeatPeriod = std::chrono::milliseconds(10);
  o.onHeartbeatError = [&](const Error&) { ++heartbeatErrors; };
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message;
  Bridge& bridge = *started.value();
  ASSERT_TRUE(bridge.publishState(R"({"version":1})").ok());

  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  sighandler_t oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit full = saved;
  full.rlim_cur = 0;  // not one byte more fits
  ::setrlimit(RLIMIT_FSIZE, &full);
  Status state = bridge.publishState(R"({"version":2})");
  Result<std::string> render = bridge.writeRender("<svg/>", ".svg");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  bridge.stop();  // no beat under way while the folder is searched for leftovers

  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().message, "write " + (ipc / "shared/state.json.tmp") + ": file too large");
  ASSERT_FALSE(render.ok());
  EXPECT_NE(render.error().message.find(": file too large"), std::string::npos) << render.error().message;
  EXPECT_EQ(pb::testing::readFile(ipc / "shared/state.json"), R"({"version":1})");
  for (const std::filesystem::directory_entry& e :
       std::filesystem::recursive_directory_iterator(ipc / "shared")) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  EXPECT_EQ(heartbeatErrors.load(), 1);
}

}  // namespace
}  // namespace pb::kit
