#include <gtest/gtest.h>
#include <pagebridge/request_watch.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/helper_process.h"

namespace pb::kit {
namespace {

using namespace std::chrono_literals;
using pb::testing::TempDir;
using pb::testing::writeFile;

// The way the helper writes a request file: a temporary name, then a rename.
void landRequest(const TempDir& dir, const std::string& name) {
  writeFile(dir / (name + ".tmp"), R"({"action":"toggle","id":"1-000001"})");
  ASSERT_EQ(std::rename((dir / (name + ".tmp")).c_str(), (dir / name).c_str()), 0);
}

TEST(RequestWatch, WakesForRequestFilesOnly) {
  TempDir dir;
  RequestWatch watch(dir.path());
  watch.arm();
  ASSERT_TRUE(watch.notified());

  // The other files of the folder change all the time; they wake nobody.
  writeFile(dir / "heartbeat.json", R"({"ts_ms":1})");
  writeFile(dir / "state.json.tmp", "{}");
  ASSERT_EQ(std::rename((dir / "state.json.tmp").c_str(), (dir / "state.json").c_str()), 0);
  writeFile(dir / "req-1-000001.json.tmp", "{}");
  EXPECT_EQ(watch.wait(100ms), RequestWatch::Wake::timeout);

  // A request file that landed before the wait is not missed.
  landRequest(dir, "req-1-000001.json");
  EXPECT_EQ(watch.wait(10s), RequestWatch::Wake::look);

  // One that lands during the wait ends it.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    landRequest(dir, "req-1-000002.json");
  });
  EXPECT_EQ(watch.wait(10s), RequestWatch::Wake::look);
  writer.join();
}

TEST(RequestWatch, InterruptEndsTheWaitFromAnotherThread) {
  TempDir dir;
  RequestWatch watch(dir.path());
  std::thread other([&] {
    std::this_thread::sleep_for(50ms);
    watch.interrupt();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(watch.wait(30s), RequestWatch::Wake::interrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  other.join();
  // An interrupt with nobody waiting ends the next wait at once.
  watch.interrupt();
  EXPECT_EQ(watch.wait(30s), RequestWatch::Wake::interrupted);
}

// Without the system's notification the wait looks every pollEvery.
TEST(RequestWatch, TimedLooksWithoutNotification) {
  TempDir dir;
  RequestWatch watch(dir.path(), RequestWatch::Mode::timedOnly, 10ms);
  watch.arm();
  EXPECT_FALSE(watch.notified());
  EXPECT_EQ(watch.wait(10s), RequestWatch::Wake::look);
  EXPECT_EQ(watch.wait(10s), RequestWatch::Wake::look);
  EXPECT_EQ(watch.wait(0ms), RequestWatch::Wake::timeout);
  // A request file makes no difference to a timed wait, and an interrupt still ends it.
  landRequest(dir, "req-1-000001.json");
  watch.interrupt();
  EXPECT_EQ(watch.wait(10s), RequestWatch::Wake::interrupted);
}

// A folder removed or moved away ends the notified watch (nothing for its
// path would come any more): the wait falls back to timed looks.
TEST(RequestWatch, FallsBackToTimedLooksWhenTheFolderGoes) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> change;  // after arming
  };
  const Case cases[] = {
      {"folder removed", [](const std::string& dir) { std::filesystem::remove(dir); }},
      {"folder moved away",
       [](const std::string& dir) {
         std::filesystem::rename(dir, dir + "-old");
         std::filesystem::create_directory(dir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir parent;
    const std::string dir = parent / "shared";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    RequestWatch watch(dir, RequestWatch::Mode::inotifyOrTimed, 10ms);
    watch.arm();
    ASSERT_TRUE(watch.notified());
    c.change(dir);
    EXPECT_EQ(watch.wait(10s), RequestWatch::Wake::look);
    EXPECT_FALSE(watch.notified());
    EXPECT_EQ(watch.wait(10s), RequestWatch::Wake::look);
    EXPECT_EQ(watch.wait(0ms), RequestWatch::Wake::timeout);
  }
}

}  // namespace
}  // namespace pb::kit
