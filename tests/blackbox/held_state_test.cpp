// The plugin replaces state.json while another reader holds it open (a
// virus scanner, an indexer, the page's own reads): the base's atomic write
// succeeds, and the page sees the new state. On Windows, where an open
// handle refuses the rename until it is closed, the write and the held reader
// run in a Windows program beside the helper (replace-held.exe); elsewhere
// this test holds the file itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pagebridge/base/atomic_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "blackbox/reliability_support.h"
#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

constexpr int kHoldMillis = 30;

// Between two of the page's reads of the state, on Windows. There the replace
// falls back (under Wine, on older systems) to a rename that every open handle
// refuses, the helper's own included. Read back to back on a loaded machine,
// the helper held the file most of the time: the replace found no gap within
// its retry window (3 of 15 runs beside two other Wine tests and two busy
// loops). A page reads the state far less often.
constexpr auto kWindowsReadPause = std::chrono::milliseconds(5);

// Replaces `path` with `text` while a reader holds it open for kHoldMillis;
// "" on success, else what went wrong.
std::string replaceWhileHeld(const std::string& path, const std::string& text) {
  if (helperIsWindows()) {
    const BesideRun run = runBesideHelper("replace-held.exe", {path, text, std::to_string(kHoldMillis)}, 30);
    if (run.status == 0) return "";
    return "replace-held.exe ended with wait status " + std::to_string(run.status) + ":\n" + run.output;
  }
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return "cannot open " + path;
  std::thread letGo([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMillis));
    ::close(reader);
  });
  const Status written = writeAtomically(path, text);
  letGo.join();
  return written ? "" : written.error().message;
}

TEST(HeldState, ReplacedWhileAReaderHoldsItReachesThePage) {
  RunningHelper h;
  HeartbeatWriter beat(h.ipc.path());
  const std::string path = h.ipc / "state.json";
  writeFile(path, "{\"round\":0}");
  // The page keeps reading the state meanwhile; each answer is one whole version.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::string bad;
  std::thread page([&] {
    HttpClient c(h.port);
    while (!stop && bad.empty()) {
      std::optional<HttpAnswer> a = c.roundTrip("GET", "/state");
      if (!a || a->status != 200 || a->body.rfind("{\"round\":", 0) != 0) {
        bad = a ? std::to_string(a->status) + " " + a->body : "no answer";
      }
      ++reads;
      if (helperIsWindows()) std::this_thread::sleep_for(kWindowsReadPause);
    }
  });
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    const std::string text = "{\"round\":" + std::to_string(round) + "}";
    EXPECT_EQ(replaceWhileHeld(path, text), "");
    EXPECT_EQ(readFile(path), text);
    HttpClient c(h.port);
    std::optional<HttpAnswer> a = c.roundTrip("GET", "/state");
    ASSERT_TRUE(a) << h.process().stderrText();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, text);
  }
  stop = true;
  page.join();
  EXPECT_EQ(bad, "") << "after " << reads << " reads";
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(h.process().waitExit(0), -1) << "the helper has ended";
}

}  // namespace
}  // namespace pb::testing
