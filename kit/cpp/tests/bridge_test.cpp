#include <pagebridge/bridge.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "fake_clock.h"
#include <pagebridge/helper_launch.h>
#include "support/helper_process.h"

#ifndef PB_BINARY
#define PB_BINARY "pagebridge"
#endif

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
    std::string text = got ? std::to_string(got.value().pid) + ":" + std::to_string(got.value().port) : got.error().message;
    EXPECT_EQ(text, c.want);
  }
}

TEST(SpawnHelper, ReportsAFailedExecAndAnEarlyExit) {
  TempDir ipc;
  Result<pid_t> missing = spawnHelper(ipc / "no-such-helper", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "exec " + (ipc / "no-such-helper") + ": no such file or directory");

  // A stale ready file of another process is not taken for this helper's.
  pb::testing::writeFile(ipc / "helper-ready.json", R"({"pid":1,"port":9423})");
  Result<pid_t> quits = spawnHelper("/bin/sh", {"-c", "exit 3"});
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
  Result<pid_t> child = spawnHelper("/bin/sh", {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0"}, log);
  ::close(leaked);
  ::close(log);
  ASSERT_TRUE(child.ok()) << child.error().message;
  int status = 0;
  ASSERT_EQ(::waitpid(child.value(), &status, 0), child.value());
  EXPECT_EQ(pb::testing::readFile(dir / "log"), "0\n1\n2\n/dev/null\n");
}

BridgeOptions optionsFor(const TempDir& ipc, const TempDir& web, std::string helper) {
  BridgeOptions o;
  o.helperPath = std::move(helper);
  o.webDir = web.path();
  o.ipcDir = ipc / "shared";  // created by start
  o.version = "kit-test";
  return o;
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
  EXPECT_EQ(pb::testing::readFile(ipc / "shared/state.json"), R"({"version":1,"render":")" + render.value() + "\"}");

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
  clock.mono += 5 * int64_t{1000000000};
  EXPECT_EQ(bridge.checkHelper(), std::nullopt);
  clock.mono += 1;
  EXPECT_EQ(bridge.checkHelper(), "helper stopped counting (alive file unchanged for 5 s)");
  EXPECT_EQ(::kill(bridge.helperPid(), 0), -1);  // ended and reaped
}

}  // namespace
}  // namespace pb::kit
