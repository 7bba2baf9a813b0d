// Child processes: how they end, how they are asked to, and what they start with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pagebridge/base/spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/helper_process.h"

namespace pb {
namespace {

// How child `pid` ended, waiting up to 10 s for it to end.
std::optional<ProcessEnd> endOf(ProcessId pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<ProcessEnd> end = reapChildIfEnded(pid)) return end;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string describe(const std::optional<ProcessEnd>& end) {
  if (!end) return "still running";
  switch (end->how) {
    case ProcessEnd::How::exited:
      return "exited " + std::to_string(end->number);
    case ProcessEnd::How::killed:
      return "killed " + std::to_string(end->number);
    case ProcessEnd::How::gone:
      break;
  }
  return "gone";
}

TEST(Spawn, TellsHowTheChildEnded) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<ProcessSignal> sent;  // once it runs
    std::string want;
  };
  const Case cases[] = {
      {"exit status", "exit 3", {}, "exited 3"},
      {"its own signal", "kill -TERM $$", {}, "killed " + std::to_string(SIGTERM)},
      {"asked to end", "sleep 30", {ProcessSignal::terminate}, "killed " + std::to_string(SIGTERM)},
      {"killed", "sleep 30", {ProcessSignal::kill}, "killed " + std::to_string(SIGKILL)},
      // Stopped, it takes the terminate only once it runs again.
      {"stopped, then asked to end",
       "kill -STOP $$; sleep 30",
       {ProcessSignal::terminate, ProcessSignal::resume},
       "killed " + std::to_string(SIGTERM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProcessId> child = spawnProcess("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(child.ok()) << child.error().message;
    if (!c.sent.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the shell is under way
      EXPECT_EQ(reapChildIfEnded(child.value()), std::nullopt);
      for (ProcessSignal s : c.sent) signalProcess(child.value(), s);
    }
    const std::optional<ProcessEnd> end = endOf(child.value());
    if (!end) {
      ::kill(static_cast<pid_t>(child.value()), SIGKILL);  // leave nothing behind
      ::waitpid(static_cast<pid_t>(child.value()), nullptr, 0);
    }
    EXPECT_EQ(describe(end), c.want);
    EXPECT_EQ(describe(reapChildIfEnded(child.value())), "gone");  // reaped once only
  }
}

TEST(Spawn, ReportsAProgramThatCannotRun) {
  pb::testing::TempDir dir;
  pb::testing::writeFile(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string want;
  } cases[] = {
      {dir / "missing", "exec " + (dir / "missing") + ": no such file or directory"},
      {dir / "not-executable", "exec " + (dir / "not-executable") + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Result<ProcessId> child = spawnProcess(c.program, {});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message, c.want);
  }
}

// The child starts clean whatever this process's signal state: a session of
// its own, nothing blocked, and the stop signals and broken pipe at their
// default action.
TEST(Spawn, ChildLeadsItsOwnSessionWithDefaultSignals) {
  pb::testing::TempDir dir;
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  struct sigaction ignore {
  }, oldPipe{}, oldTerm{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  ::sigaction(SIGTERM, &ignore, &oldTerm);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  // cat, not a shell: a shell clears its signal mask as it starts.
  Result<ProcessId> child = spawnProcess("/bin/cat", {"/proc/self/stat", "/proc/self/status"}, out);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::close(out);
  ASSERT_TRUE(child.ok()) << child.error().message;
  ASSERT_EQ(describe(endOf(child.value())), "exited 0");
  const std::string said = pb::testing::readFile(dir / "out");
  // "PID (cat) STATE PPID PGRP SESSION ...": the session is its own, and so is the group.
  const std::string id = std::to_string(child.value());
  EXPECT_EQ(said.substr(0, said.find(" 0 ")),
            id + " (cat) R " + std::to_string(::getpid()) + " " + id + " " + id)
      << said;
  EXPECT_NE(said.find("SigBlk:\t0000000000000000\n"), std::string::npos) << said;
  const size_t ign = said.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << said;
  const uint64_t ignored = std::stoull(said.substr(ign + 8, 16), nullptr, 16);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    EXPECT_EQ(ignored & (uint64_t{1} << (sig - 1)), 0u) << sig;
}

}  // namespace
}  // namespace pb
