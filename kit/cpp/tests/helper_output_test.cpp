// What the plugin learns of its helper beyond the files: the helper's own
// lines on standard error, and how soon a helper that stopped is noticed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pagebridge/alive_watch.h>
#include <pagebridge/bridge.h>
#include <pagebridge/contract.h>
#include <pagebridge/helper_log.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "bridge_fixtures.h"
#include "support/helper_process.h"

namespace pb::kit {
namespace {

using pb::testing::readFile;
using pb::testing::TempDir;
using Steady = std::chrono::steady_clock;

// "line FROM | … | line TO"
std::string numberedLines(size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i <= to; ++i) out += (i == from ? "" : " | ") + ("line " + std::to_string(i));
  return out;
}

// A helper that fails to start: the error ends with what it said last, however
// it wrote it, and a start never waits on a pipe someone else still holds.
TEST(Bridge, StartErrorEndsWithTheHelpersLastLines) {
  const size_t many = kHelperLinesKept + 5;
  struct Case {
    std::string name;
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"says nothing", "exit 3\n", "helper exited with status 3 before it was ready"},
      {"more lines than are kept",
       "i=1; while [ $i -le " + std::to_string(many) +
           " ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 3\n",
       "helper exited with status 3 before it was ready; helper said: " +
           numberedLines(many - kHelperLinesKept + 1, many)},
      {"a last line without newline", "printf 'first\\n\\nlast words' >&2; exit 2\n",
       "helper exited with status 2 before it was ready; helper said: first | last words"},
      {"a line longer than a piece",
       "head -c " + std::to_string(kHelperLineBytes + 3) + " /dev/zero | tr '\\0' x >&2; echo >&2; exit 1\n",
       "helper exited with status 1 before it was ready; helper said: " + std::string(kHelperLineBytes, 'x') +
           " | xxx"},
      {"never ready", "echo waiting >&2; exec sleep 60\n",
       "no ready file from the helper after 300 ms; helper said: waiting"},
      {"its child keeps the pipe", "echo bye >&2; sleep 5 & exit 5\n",
       "helper exited with status 5 before it was ready; helper said: bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ipc, web, bin, logs;
    BridgeOptions o = optionsFor(ipc, web, fakeHelper(bin, c.script));
    o.readyTimeout = std::chrono::milliseconds(300);
    const std::string logPath = logs / "log";
    o.logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(o.logFd, 0);
    const Steady::time_point began = Steady::now();
    Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
    const auto took = Steady::now() - began;
    ::close(o.logFd);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, c.want);
    EXPECT_LT(took, std::chrono::seconds(3));
    // Every line was passed on as well, whole.
    const size_t said = c.want.find("; helper said: ");
    if (said != std::string::npos && c.name != "more lines than are kept") {
      std::string lines = c.want.substr(said + 15);
      for (size_t at; (at = lines.find(" | ")) != std::string::npos;) lines.replace(at, 3, "\n");
      std::string passed = readFile(logPath);
      for (size_t at; (at = passed.find("\n\n")) != std::string::npos;) passed.erase(at, 1);
      EXPECT_EQ(passed, lines + "\n");
    }
  }
}

// The helper's lines reach the plugin while the helper runs, not when it ends;
// its start-up line names the plugin's build, or the helper's own placeholder
// when the build is empty (it is then not passed at all).
TEST(Bridge, PassesTheHelpersLinesOnAsTheyCome) {
  const struct { std::string version, shown; } cases[] = {{"kit-test", "kit-test"}, {"", "(unknown)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("version \"" + c.version + "\"");
    TempDir ipc, web, logs;
    BridgeOptions o = optionsFor(ipc, web, PB_BINARY);
    o.version = c.version;
    const std::string logPath = logs / "log";
    o.logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(o.logFd, 0);
    Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
    ASSERT_TRUE(started.ok()) << started.error().message;
    // The helper logs its start-up line right after the ready file.
    const std::string line = " version " + c.shown + ", listening on ";
    std::string log;
    for (int i = 0; i < 250 && log.find(line) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = readFile(logPath);
    }
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(started.value()->checkHelper(), std::nullopt);
    started.value().reset();
    ::close(o.logFd);
  }
}

// The port is taken: the error quotes the helper's own reason.
TEST(Bridge, ATakenPortIsExplainedInTheHelpersWords) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  TempDir ipc, web, logs;
  BridgeOptions o = optionsFor(ipc, web, PB_BINARY);
  o.port = ntohs(addr.sin_port);
  o.logFd = ::open((logs / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ::close(o.logFd);
  ::close(holder);
  ASSERT_FALSE(started.ok());
  const std::string& message = started.error().message;
  const std::string head = "helper exited with status 1 before it was ready; helper said: ";
  EXPECT_EQ(message.rfind(head, 0), 0u) << message;
  // The helper's own line, after its time stamp: "listen failed: listen tcp 127.0.0.1:PORT: bind: …".
  const size_t said = message.find(" listen failed: ", head.size());
  ASSERT_NE(said, std::string::npos) << message;
  EXPECT_NE(message.find("127.0.0.1:" + port, said), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("address already in use")) << message;
}

// A helper stopped right after its count moved is reported 5 to 6 s later
// (the stall counts from the last change seen), and ended.
TEST(Bridge, ReportsAStoppedHelperFiveToSixSecondsLater) {
  TempDir ipc, web;
  BridgeOptions o = optionsFor(ipc, web, PB_BINARY);
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message;
  Bridge& bridge = *started.value();
  const pid_t pid = bridge.helperPid();
  const std::string alivePath = o.ipcDir + "/" + std::string(kAliveFile);

  // Wait for the count to move, let the bridge see it, then stop the helper at once.
  const std::optional<int64_t> first = aliveCount(readFile(alivePath), pid);
  ASSERT_TRUE(first.has_value());
  const Steady::time_point waitUntil = Steady::now() + std::chrono::seconds(5);
  while (aliveCount(readFile(alivePath), pid) == first && Steady::now() < waitUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const Steady::time_point stopped = Steady::now();
  ASSERT_EQ(bridge.checkHelper(), std::nullopt);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  std::optional<std::string> gone;
  while (!(gone = bridge.checkHelper()) && Steady::now() - stopped < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double after = std::chrono::duration<double>(Steady::now() - stopped).count();
  EXPECT_EQ(gone, "helper stopped counting (alive file unchanged for 5 s)");
  EXPECT_GE(after, 5.0);
  EXPECT_LE(after, 6.0);
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
}

}  // namespace
}  // namespace pb::kit
