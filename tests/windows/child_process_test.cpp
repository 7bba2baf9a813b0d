// Child processes on Windows: arguments passed through the command line
// unchanged, standard input, output and error, how a child ended, and the job
// that ends the children of a process that is killed.
#include <gtest/gtest.h>
#include <io.h>
#include <pagebridge/base/inbound_pipe.h>
#include <pagebridge/base/spawn.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "windows/windows_support.h"

namespace pb {
namespace {

// pb_test_child.exe, built beside this program.
std::string childProgram() {
  wchar_t path[MAX_PATH];
  std::wstring self(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
  self.resize(self.find_last_of(L"\\/") + 1);
  self += L"pb_test_child.exe";
  return utf8FromUtf16(std::u16string(self.begin(), self.end()));
}

// Everything the pipe gives until it ends, read on a thread of its own.
std::future<std::string> readToEnd(InboundPipe& pipe) {
  return std::async(std::launch::async, [&pipe] {
    std::string got;
    while (pipe.readSome(got) == InboundPipe::Read::bytes) {
    }
    return got;
  });
}

// How child `pid` ended, waiting up to 10 s for it to end.
std::optional<ProcessEnd> endOf(ProcessId pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<ProcessEnd> end = reapChildIfEnded(pid)) return end;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

struct ChildRun {
  std::string out;
  std::optional<ProcessEnd> end;
};

// Runs the test child with `args`, its standard output (or error) on a pipe read to the end.
ChildRun runChild(const std::vector<std::string>& args, bool onError = false) {
  ChildRun run;
  Result<InboundPipe> opened = InboundPipe::open();
  EXPECT_TRUE(opened.ok()) << opened.error().message;
  if (!opened) return run;
  InboundPipe& pipe = opened.value();
  std::future<std::string> got = readToEnd(pipe);
  Result<ProcessId> pid = onError ? spawnProcess(childProgram(), args, -1, pipe.writeEnd())
                                  : spawnProcess(childProgram(), args, pipe.writeEnd(), -1);
  pipe.closeWriteEnd();
  EXPECT_TRUE(pid.ok()) << pid.error().message;
  EXPECT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  run.out = got.get();
  if (pid) run.end = endOf(pid.value());
  return run;
}

TEST(WindowsSpawn, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"plain",         "",           "two words", "say \"hi\"", R"(a\"b)",
                                         R"(C:\my dir\)", R"(C:\dir\)", "\\\\",      "tab\there",  "ü € 😀"};
  std::vector<std::string> all{"args"};
  all.insert(all.end(), args.begin(), args.end());
  const ChildRun run = runChild(all);
  std::string want;
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(run.out, want);
  ASSERT_TRUE(run.end);
  EXPECT_EQ(run.end->how, ProcessEnd::How::exited);
  EXPECT_EQ(run.end->number, 0);
}

TEST(WindowsSpawn, ErrorLinesArriveOnTheErrorPipe) {
  const ChildRun run = runChild({"stderr", "first line", "second line"}, true);
  EXPECT_EQ(run.out, "first line\nsecond line\n");
}

TEST(WindowsSpawn, StandardInputIsTheNullDevice) {
  EXPECT_EQ(runChild({"stdin"}).out, "0\n");
}

TEST(WindowsSpawn, TellsHowTheChildEnded) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<ProcessSignal> sent;
    int want;
  } cases[] = {
      {"exit status", {"exit", "3"}, {}, 3},
      {"large exit status", {"exit", "300"}, {}, 300},
      {"killed", {"sleep", "30000"}, {ProcessSignal::kill}, 1},
      {"resumed, then killed", {"sleep", "30000"}, {ProcessSignal::resume, ProcessSignal::kill}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProcessId> pid = spawnProcess(childProgram(), c.args);
    ASSERT_TRUE(pid.ok()) << pid.error().message;
    for (ProcessSignal s : c.sent) signalProcess(pid.value(), s);
    const std::optional<ProcessEnd> end = endOf(pid.value());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, ProcessEnd::How::exited);
    EXPECT_EQ(end->number, c.want);
    // Reaped once: after that it is gone, and asking it to end does nothing.
    const std::optional<ProcessEnd> again = reapChildIfEnded(pid.value());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->how, ProcessEnd::How::gone);
    signalProcess(pid.value(), ProcessSignal::kill);
  }
}

// Asked to end, the child ends: by its console handler where a console event
// reaches it, else at once.
TEST(WindowsSpawn, AskedToEndItEnds) {
  Result<ProcessId> pid = spawnProcess(childProgram(), {"sleep", "30000"});
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  EXPECT_FALSE(reapChildIfEnded(pid.value()));
  signalProcess(pid.value(), ProcessSignal::terminate);
  const std::optional<ProcessEnd> end = endOf(pid.value());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, ProcessEnd::How::exited);
  EXPECT_NE(end->number, 0);
}

TEST(WindowsSpawn, AProgramThatCannotStartIsAnError) {
  const std::string missing = childProgram() + ".missing.exe";
  Result<ProcessId> pid = spawnProcess(missing, {"exit", "0"});
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(pid.error().message, "exec " + missing + ": " + systemReason(ERROR_FILE_NOT_FOUND));
}

// The child's children are in a job that ends them when the child's process
// ends, however it ends: killed here, it cannot clean up after itself.
TEST(WindowsSpawn, KillingAParentEndsTheChildrenItStarted) {
  Result<InboundPipe> opened = InboundPipe::open();
  ASSERT_TRUE(opened.ok());
  InboundPipe& pipe = opened.value();
  Result<ProcessId> parent = spawnProcess(childProgram(), {"parent", "30000"}, pipe.writeEnd());
  pipe.closeWriteEnd();
  ASSERT_TRUE(parent.ok()) << parent.error().message;
  std::string line;
  while (line.find('\n') == std::string::npos && pipe.readSome(line) == InboundPipe::Read::bytes) {
  }
  const DWORD grandchildId = static_cast<DWORD>(std::stoul(line));
  const HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, grandchildId);
  ASSERT_NE(grandchild, nullptr) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(grandchild, 100), static_cast<DWORD>(WAIT_TIMEOUT));  // it runs
  signalProcess(parent.value(), ProcessSignal::kill);
  EXPECT_EQ(WaitForSingleObject(grandchild, 2000), WAIT_OBJECT_0);
  CloseHandle(grandchild);
  ASSERT_TRUE(endOf(parent.value()));
}

TEST(WindowsInboundPipe, EndsWhenEveryWriterHasClosedIt) {
  Result<InboundPipe> opened = InboundPipe::open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  InboundPipe& pipe = opened.value();
  // No child inherits it by accident.
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(pipe.writeEnd())), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  std::future<std::string> got = readToEnd(pipe);
  writeAll(pipe.writeEnd(), "first line\n");
  writeAll(pipe.writeEnd(), "second");
  pipe.closeWriteEnd();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), "first line\nsecond");
  EXPECT_EQ(pipe.writeEnd(), -1);
}

// A copy of the write end lives on (a grandchild, say): once asked, the reader
// takes what the pipe holds and ends without waiting for that copy.
TEST(WindowsInboundPipe, StopsWaitingWhenAsked) {
  struct Case {
    std::string name;
    bool stopBeforeReading;
  } cases[] = {{"while the reader waits", false}, {"before the reader starts", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<InboundPipe> opened = InboundPipe::open();
    ASSERT_TRUE(opened.ok());
    InboundPipe& pipe = opened.value();
    const int copy = _dup(pipe.writeEnd());
    pipe.closeWriteEnd();
    writeAll(copy, "left in the pipe");
    if (c.stopBeforeReading) pipe.stopWaiting();
    std::future<std::string> got = readToEnd(pipe);
    if (!c.stopBeforeReading) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader waits on the pipe
      pipe.stopWaiting();
    }
    const bool ended = got.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    _close(copy);  // lets a reader that missed the stop end all the same
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.get(), "left in the pipe");
  }
}

// More than a pipe holds arrives whole.
TEST(WindowsInboundPipe, WriteAllWritesEveryByte) {
  Result<InboundPipe> opened = InboundPipe::open();
  ASSERT_TRUE(opened.ok());
  InboundPipe& pipe = opened.value();
  std::future<std::string> got = readToEnd(pipe);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  writeAll(pipe.writeEnd(), big);
  pipe.closeWriteEnd();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), big);
  writeAll(-1, "nowhere");  // a failed write only gives up
}

}  // namespace
}  // namespace pb
