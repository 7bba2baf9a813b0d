/*
 * Checks that handleState answers 200 with the state file's bytes unchanged, whatever the method,
 * and with a fixed starting state when the path leads to nothing it can read as a file. The calls
 * go through serve(), which hands back the recorded reply, and expectStateHeaders() checks the two
 * headers that both kinds of reply carry. The later tests read a file whose reported size is no
 * guide to its content: one in /proc, and one that grows during the reads. Each test makes its own
 * temporary folder, so they share no state.
 */
#include "front/state_endpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pagebridge/base/path.h>
#include <pagebridge/contract.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/helper_process.h"
#include "support/recorder.h"

namespace pb {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::TempDir;

const std::string kStarting = "{\"version\":0,\"phase\":\"starting\"}";

// Looking at a single value would not show a header sent twice, so the fields are counted as well.
size_t countFields(const http::Headers& h, std::string_view name) {
  return h.values(name).size();
}

void expectStateHeaders(const Recorder& rec) {
  EXPECT_EQ(rec.sent.get("Cache-Control"), "no-store");
  EXPECT_EQ(rec.sent.get("Content-Type"), "application/json");
  EXPECT_EQ(countFields(rec.sent, "Cache-Control"), 1u);
  EXPECT_EQ(countFields(rec.sent, "Content-Type"), 1u);
}

Recorder serve(const std::string& ipc, const std::string& method = "GET") {
  Recorder rec;
  // Values set by an earlier wrapper are replaced, not added to.
  rec.header().set("Cache-Control", "no-cache");
  rec.header().set("Content-Type", "text/html");
  handleState(rec, makeRequest(method, "/state"), joinPath(ipc, kStateFile));
  return rec;
}

TEST(HandleState, ServesTheFileUnchangedForEveryMethod) {
  std::string binary;
  // All 256 byte values, NUL included, so a body handled as a C string or as text would come back
  // changed.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  std::string large;
  for (int i = 0; large.size() < 200000; ++i) large += "{\"n\":" + std::to_string(i) + "}\n";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"small json", R"({"version":3,"phase":"ready","items":[1,2]})"},
      {"not json at all, every byte", binary},
      {"larger than one buffer", large},
      {"empty file, empty body", ""},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "HEAD", "POST", "DELETE", "get"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      TempDir ipc;
      testing::writeFile(ipc / "state.json", c.content);
      Recorder rec = serve(ipc.path(), method);
      EXPECT_EQ(rec.status, 200);
      expectStateHeaders(rec);
      // The size is compared by itself, and the bytes only as true or false, so a failure does not
      // print 200 kB.
      EXPECT_EQ(rec.body.size(), c.content.size());
      EXPECT_TRUE(rec.body == c.content);
    }
  }
}

TEST(HandleState, StartingStateWhenTheFileCannotBeRead) {
  struct Case {
    const char* name;
    // Makes whatever should stand at the state path. A blocking open of the FIFO would wait for a
    // writer and /dev/zero has no end, so those cases also show that a reply comes at all.
    std::function<void(const std::string& statePath)> setUp;
  } cases[] = {
      {"missing", [](const std::string&) {}},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"a FIFO no one writes", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a dangling link", [](const std::string& p) { std::filesystem::create_symlink("/nonexistent/x", p); }},
      {"a device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ipc;
    c.setUp(ipc / "state.json");
    Recorder rec = serve(ipc.path());
    EXPECT_EQ(rec.status, 200);
    expectStateHeaders(rec);
    EXPECT_EQ(rec.body, kStarting);
    EXPECT_EQ(rec.body.size(), 32u);
  }
  SCOPED_TRACE("shared folder missing");
  EXPECT_EQ(serve("/nonexistent/ipc").body, kStarting);
}

TEST(HandleState, ReadsToTheEndWhateverTheSizeSays) {
  // A file in /proc reports size 0; a child's command line makes one larger than any first read.
  const std::string longArg(100000, 'x');
  int stdinPipe[2];
  int execPipe[2];
  ASSERT_EQ(::pipe(stdinPipe), 0);
  // Close-on-exec shuts the child's write end when the shell replaces it. Until then /proc would
  // still show this test's own command line.
  ASSERT_EQ(::pipe2(execPipe, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(stdinPipe[0], 0);
    ::close(stdinPipe[1]);
    ::execl("/bin/sh", "sh", "-c", "read x", "sh", longArg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(stdinPipe[0]);
  ::close(execPipe[1]);
  char byte;
  ASSERT_EQ(::read(execPipe[0], &byte, 1), 0);  // EOF once the exec has happened
  ::close(execPipe[0]);

  TempDir ipc;
  std::filesystem::create_symlink("/proc/" + std::to_string(child) + "/cmdline", ipc / "state.json");
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs. The arguments before the long one take 3 + 3 + 7 + 3 =
  // 16 bytes, so with 100000 x's and the last NUL the file has 100017.
  const std::string want = "sh\0-c\0read x\0sh\0"s + longArg + '\0';
  // Served while the shell still blocks in read: closing the pipe lets it end, and its command
  // line goes with it.
  const std::string body = serve(ipc.path()).body;
  ::close(stdinPipe[1]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(body.size(), want.size());
  EXPECT_TRUE(body == want);
}

TEST(HandleState, FileGrowingWhileReadIsNeverOverReadNorCutShort) {
  TempDir ipc;
  const std::string path = ipc / "state.json";
  std::string full;
  // Counting numbers rather than one repeated byte, so a lost or doubled chunk shows up as a
  // mismatch.
  for (int i = 0; full.size() < (1u << 20); ++i) full += std::to_string(i) + ",";
  testing::writeFile(path, "");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (size_t at = 0; at < full.size(); at += 777) {
      out.write(full.data() + at, static_cast<std::streamsize>(std::min<size_t>(777, full.size() - at)));
      out.flush();
    }
    done = true;
  });
  int reads = 0;
  // The writer may finish before the first pass, so at least two reads are made in any case.
  while (!done || reads < 2) {
    // The file is only appended to, so its size before the request is the least the reply may
    // hold. The upper bound is the content itself: the body must be a prefix of full.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    Recorder rec = serve(ipc.path());
    ++reads;
    ASSERT_GE(rec.body.size(), static_cast<size_t>(before.st_size));
    ASSERT_TRUE(full.compare(0, rec.body.size(), rec.body) == 0) << "read " << reads;
  }
  writer.join();
  EXPECT_EQ(serve(ipc.path()).body, full);
}

}  // namespace
}  // namespace pb
