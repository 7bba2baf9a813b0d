#include "front/files/held_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "front/files/static_files.h"
#include "front/http/read_moment.h"
#include "front/state_endpoint.h"
#include "support/helper_process.h"
#include "support/recorder.h"

namespace pb {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::TempDir;
using testing::writeFile;

// The served root holds a/b/f.txt; the held copy is taken through the root.
class HeldFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    held_ = HeldFiles::create();
    if (!held_) GTEST_SKIP() << "no synchronous change watch on this system";
    ::mkdir((dir_ / "a").c_str(), 0755);
    ::mkdir((dir_ / "a/b").c_str(), 0755);
    writeFile(file(), "one");
  }
  std::string file() const { return dir_ / "a/b/f.txt"; }
  std::shared_ptr<const HeldFile> holdAndFind(const std::string& path) {
    held_->hold(path, dir_.path().size());
    return held_->find(path);
  }

  TempDir dir_;
  std::shared_ptr<HeldFiles> held_;
};

void rewriteInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST_F(HeldFilesTest, EveryKindOfChangeLetsGoOfTheCopy) {
  const std::string f = file();
  const std::string a = dir_ / "a", b = dir_ / "a/b";
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"written in place", [&] { rewriteInPlace(f, "two"); }},
      {"written in place, same bytes", [&] { rewriteInPlace(f, "one"); }},
      {"truncated", [&] { ASSERT_EQ(::truncate(f.c_str(), 1), 0); }},
      {"replaced by rename",
       [&] {
         writeFile(f + ".new", "one");
         ASSERT_EQ(::rename((f + ".new").c_str(), f.c_str()), 0);
       }},
      {"removed", [&] { ASSERT_EQ(::unlink(f.c_str()), 0); }},
      {"permission changed", [&] { ASSERT_EQ(::chmod(f.c_str(), 0600), 0); }},
      {"times changed",
       [&] {
         struct timeval tv[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::utimes(f.c_str(), tv), 0);
       }},
      {"its folder replaced",
       [&] {
         ASSERT_EQ(::rename(b.c_str(), (dir_ / "old-b").c_str()), 0);
         ::mkdir(b.c_str(), 0755);
         writeFile(f, "one");
       }},
      {"a folder higher up replaced",
       [&] {
         ASSERT_EQ(::rename(a.c_str(), (dir_ / "old-a").c_str()), 0);
         ::mkdir(a.c_str(), 0755);
         ::mkdir(b.c_str(), 0755);
         writeFile(f, "one");
       }},
      {"a folder's permissions changed", [&] { ASSERT_EQ(::chmod(a.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = holdAndFind(f);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->bytes, "one");
    c.change();
    EXPECT_EQ(held_->find(f), nullptr);
    // Back to the starting point for the next case.
    std::filesystem::remove_all(dir_ / "old-a");
    std::filesystem::remove_all(dir_ / "old-b");
    ::mkdir(a.c_str(), 0755);
    ::mkdir(b.c_str(), 0755);
    ::chmod(a.c_str(), 0755);
    ::unlink(f.c_str());
    writeFile(f, "one");
  }
}

TEST_F(HeldFilesTest, OtherNamesInTheFoldersLeaveTheCopy) {
  ASSERT_NE(holdAndFind(file()), nullptr);
  writeFile(dir_ / "a/b/other.txt", "x");
  writeFile(dir_ / "a/other.txt", "x");
  ::mkdir((dir_ / "c").c_str(), 0755);
  auto copy = held_->find(file());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->bytes, "one");
}

TEST_F(HeldFilesTest, HoldsOnlyRegularFilesReachedWithoutALinkWithinTheLimit) {
  ::mkdir((dir_ / "real").c_str(), 0755);
  writeFile(dir_ / "real/f.txt", "x");
  ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "linked").c_str()), 0);
  ASSERT_EQ(::symlink(file().c_str(), (dir_ / "a/b/link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "a/fifo").c_str(), 0644), 0);
  writeFile(dir_ / "a/big", std::string(kHeldFileMaxBytes + 1, 'x'));
  writeFile(dir_ / "a/largest", std::string(kHeldFileMaxBytes, 'x'));
  struct Case {
    const char* path;
    bool held;
  } cases[] = {
      {"linked/f.txt", false}, {"a/b/link.txt", false}, {"a/fifo", false},   {"a/b", false},
      {"a/big", false},        {"a/largest", true},     {"a/b/f.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(holdAndFind(dir_ / c.path) != nullptr, c.held);
  }
}

TEST_F(HeldFilesTest, HoldsNoMoreThanTheBudget) {
  const size_t files = kHeldFilesMaxBytes / kHeldFileMaxBytes + 4;
  auto name = [&](size_t i) { return dir_.path() + "/f" + std::to_string(i); };
  for (size_t i = 0; i < files; ++i) {
    const std::string path = name(i);
    writeFile(path, std::string(kHeldFileMaxBytes, 'x'));
    held_->hold(path, dir_.path().size());
  }
  EXPECT_LE(held_->heldBytes(), kHeldFilesMaxBytes);
  EXPECT_GE(held_->heldBytes(), kHeldFilesMaxBytes - 2 * kHeldFileMaxBytes);
  for (size_t i = 0; i < files; ++i) ::unlink(name(i).c_str());
  EXPECT_EQ(held_->find(name(0)), nullptr);  // a held name takes the removals
  EXPECT_EQ(held_->heldBytes(), 0u);
}

// More changes than the watch can queue lose some: then nothing held is trusted.
TEST_F(HeldFilesTest, AnOverflowingWatchLetsGoOfEverything) {
  int queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  ASSERT_GT(queued, 0);
  ASSERT_NE(holdAndFind(file()), nullptr);
  for (int i = 0; i <= queued / 2; ++i) {  // each makes two changes
    const std::string other = dir_.path() + "/a/b/other" + std::to_string(i);
    writeFile(other, "");
    ::unlink(other.c_str());
  }
  EXPECT_EQ(held_->find(file()), nullptr);
  EXPECT_EQ(held_->heldBytes(), 0u);
  EXPECT_NE(holdAndFind(file()), nullptr);  // and holds again afterwards
}

// Readers on several threads against a writer rewriting the file in place:
// every copy found is at least the version whose write had completed before
// the look-up (the bytes are the version, fixed width, so no read is torn
// across lengths; a torn read mixes versions and its oldest part still counts).
TEST_F(HeldFilesTest, ConcurrentReadersNeverSeeAnOlderVersion) {
  const std::string f = file();
  auto text = [](int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08d", v);
    std::string out;
    for (int i = 0; i < 4; ++i) out.append(buf, 8);
    return out;
  };
  writeFile(f, text(0));
  std::atomic<int> completed{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, served{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int before = completed.load();
        std::shared_ptr<const HeldFile> copy = held_->find(f);
        if (!copy) {
          held_->hold(f, dir_.path().size());
          continue;
        }
        served.fetch_add(1);
        int oldest = INT32_MAX;
        for (size_t at = 0; at + 8 <= copy->bytes.size(); at += 8) {
          oldest = std::min(oldest, std::stoi(copy->bytes.substr(at, 8)));
        }
        if (oldest < before) stale.fetch_add(1);
      }
    });
  }
  for (int v = 1; v <= 2000; ++v) {
    rewriteInPlace(f, text(v));
    completed.store(v);
    if (v % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GT(served.load(), 0);
}

// The system's watch, counting the watches asked of it and the looks at its
// changes, and refusing the watch of one folder while `refused` names it.
class CountingWatch final : public ChangeWatch {
 public:
  CountingWatch(std::unique_ptr<ChangeWatch> inner, int& asked, int& looks, std::string& refused)
      : inner_(std::move(inner)), asked_(asked), looks_(looks), refused_(refused) {}
  int watchFolder(const std::string& path) override {
    ++asked_;
    return path == refused_ ? -1 : inner_->watchFolder(path);
  }
  int watchFile(const std::string& path) override {
    ++asked_;
    return inner_->watchFile(path);
  }
  bool takeChanges(std::vector<WatchedChange>& out) override {
    ++looks_;
    return inner_->takeChanges(out);
  }

 private:
  std::unique_ptr<ChangeWatch> inner_;
  int& asked_;
  int& looks_;
  std::string& refused_;
};

class HeldFilesWatchTest : public HeldFilesTest {
 protected:
  void SetUp() override {
    HeldFilesTest::SetUp();
    if (IsSkipped()) return;
    held_ = std::make_shared<HeldFiles>(
        std::make_unique<CountingWatch>(ChangeWatch::open(), asked_, looks_, refused_));
  }
  int asked_ = 0;
  int looks_ = 0;
  std::string refused_;
};

// A file that cannot be held is not offered to the watch again on every
// request, until a change on its path may have made it holdable.
TEST_F(HeldFilesWatchTest, RefusedFilesAreTriedAgainOnlyAfterTheirPathChanges) {
  const std::string root = dir_.path();
  ::mkdir((dir_ / "real").c_str(), 0755);
  writeFile(dir_ / "real/f.txt", "x");
  struct Case {
    const char* name;
    const char* path;
    std::function<void()> refuse, change;
  } cases[] = {
      {"a link on the path", "linked/f.txt",
       [&] { ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "linked").c_str()), 0); },
       [&] {
         ASSERT_EQ(::unlink((dir_ / "linked").c_str()), 0);
         ::mkdir((dir_ / "linked").c_str(), 0755);
         writeFile(dir_ / "linked/f.txt", "x");
       }},
      {"the file a link", "a/b/link.txt",
       [&] { ASSERT_EQ(::symlink(file().c_str(), (dir_ / "a/b/link.txt").c_str()), 0); },
       [&] {
         writeFile(dir_ / "a/b/new.txt", "x");
         ASSERT_EQ(::rename((dir_ / "a/b/new.txt").c_str(), (dir_ / "a/b/link.txt").c_str()), 0);
       }},
      {"a folder's watch refused", "a/b/f.txt", [&] { refused_ = dir_ / "a/b"; },
       [&] {
         refused_.clear();
         ASSERT_EQ(::chmod((dir_ / "a/b").c_str(), 0700), 0);
       }},
      {"larger than a held file may be", "a/big",
       [&] { writeFile(dir_ / "a/big", std::string(kHeldFileMaxBytes + 1, 'x')); },
       [&] { ASSERT_EQ(::truncate((dir_ / "a/big").c_str(), 1), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.path;
    c.refuse();
    held_->hold(path, root.size());
    const int firstTry = asked_;
    for (int i = 0; i < 3; ++i) {
      held_->hold(path, root.size());
      EXPECT_EQ(held_->find(path), nullptr);
    }
    EXPECT_EQ(asked_, firstTry);
    c.change();
    held_->hold(path, root.size());
    EXPECT_GT(asked_, firstTry);
    EXPECT_NE(held_->find(path), nullptr);
  }
}

// A file refused for want of room is tried again once room is made.
TEST_F(HeldFilesWatchTest, FilesRefusedForRoomAreTriedAgainWhenRoomIsMade) {
  const size_t files = kHeldFilesMaxBytes / kHeldFileMaxBytes;
  auto name = [&](size_t i) { return dir_.path() + "/f" + std::to_string(i); };
  for (size_t i = 0; i < files; ++i) {
    writeFile(name(i), std::string(kHeldFileMaxBytes, 'x'));
    held_->hold(name(i), dir_.path().size());
  }
  const std::string last = name(files - 1);
  ASSERT_EQ(held_->find(last), nullptr);  // the names' charges leave no room for the last
  const int firstTry = asked_;
  held_->hold(last, dir_.path().size());
  EXPECT_EQ(asked_, firstTry);
  ::unlink(name(0).c_str());
  held_->hold(last, dir_.path().size());
  EXPECT_GT(asked_, firstTry);
  EXPECT_NE(held_->find(last), nullptr);
}

// The refusals remembered are bounded: past the bound they are forgotten and tried again.
TEST_F(HeldFilesWatchTest, RemembersRefusalsUpToTheBound) {
  auto link = [&](size_t i) { return dir_.path() + "/l" + std::to_string(i); };
  for (size_t i = 0; i < kHeldFilesMaxRefusals; ++i) {
    ASSERT_EQ(::symlink(file().c_str(), link(i).c_str()), 0);
    held_->hold(link(i), dir_.path().size());
  }
  int before = asked_;
  held_->hold(link(0), dir_.path().size());
  EXPECT_EQ(asked_, before);  // all within the bound are remembered
  ASSERT_EQ(::symlink(file().c_str(), link(kHeldFilesMaxRefusals).c_str()), 0);
  held_->hold(link(kHeldFilesMaxRefusals), dir_.path().size());
  before = asked_;
  held_->hold(link(0), dir_.path().size());
  EXPECT_GT(asked_, before);
}

// A folder's index is held like any named file, and answered alike.
TEST_F(HeldFilesTest, AFoldersIndexIsHeld) {
  http::Handler files = staticFiles(dir_.path(), held_);
  struct Case {
    const char* target;
    const char* index;
  } cases[] = {{"/", "index.html"}, {"/a/", "a/index.html"}, {"/a/b/", "a/b/index.html"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string index = dir_ / c.index;
    writeFile(index, "<p>one</p>");
    std::vector<http::Headers> heads;
    for (int round = 0; round < 2; ++round) {  // from the file, then from the copy
      Recorder rec;
      files(rec, makeRequest("GET", c.target));
      EXPECT_EQ(rec.status, 200);
      EXPECT_EQ(rec.body, "<p>one</p>");
      heads.push_back(rec.sent);
    }
    EXPECT_NE(held_->find(index), nullptr);
    for (const char* name : {"Content-Type", "Content-Length", "Last-Modified"}) {
      EXPECT_EQ(heads[0].get(name), heads[1].get(name)) << name;
    }
    rewriteInPlace(index, "<p>two</p>");
    Recorder fresh;
    files(fresh, makeRequest("GET", c.target));
    EXPECT_EQ(fresh.body, "<p>two</p>");
    ::unlink(index.c_str());
    Recorder listed;
    files(listed, makeRequest("GET", c.target));
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.find("<p>"), std::string::npos);  // the folder's listing
  }
}

// A thread looks at the changes once for the requests it has read: a change
// after they were read belongs to the next ones. (On a thread of its own, whose
// record of requests read is its own.)
TEST_F(HeldFilesWatchTest, LooksAtTheChangesOnceForTheRequestsRead) {
  const std::string f = file();
  ASSERT_NE(holdAndFind(f), nullptr);
  std::thread([&] {
    http::noteRequestsRead();
    const int before = looks_;
    EXPECT_NE(held_->find(f), nullptr);
    EXPECT_EQ(looks_, before + 1);
    EXPECT_NE(held_->find(f), nullptr);
    EXPECT_EQ(looks_, before + 1);
    rewriteInPlace(f, "two");
    http::noteRequestsRead();
    EXPECT_EQ(held_->find(f), nullptr);
  }).join();
  // A thread that reads no requests looks every time.
  ASSERT_NE(holdAndFind(f), nullptr);
  const int before = looks_;
  held_->find(f);
  held_->find(f);
  EXPECT_EQ(looks_, before + 2);
}

// Both handlers answer a held file as they answer the file itself.
TEST_F(HeldFilesTest, HandlersAnswerFromTheCopyWithTheFilesHeaders) {
  writeFile(dir_ / "state.json", R"({"version":1})");
  struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimes(file().c_str(), tv), 0);
  http::Handler files = staticFiles(dir_.path(), held_);
  auto get = [&](const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Recorder rec;
    http::Request r = makeRequest("GET", target);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    files(rec, r);
    return rec;
  };
  for (int round = 0; round < 2; ++round) {  // from the file, then from the copy
    SCOPED_TRACE(round);
    Recorder whole = get("/a/b/f.txt");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "one");
    EXPECT_EQ(whole.sent.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(whole.sent.get("Content-Length"), "3");
    Recorder part = get("/a/b/f.txt", {{"Range", "bytes=1-"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "ne");
    Recorder same = get("/a/b/f.txt", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
    EXPECT_EQ(same.status, 304);
    Recorder state;
    handleState(state, makeRequest("GET", "/state"), dir_ / "state.json", held_.get());
    EXPECT_EQ(state.body, R"({"version":1})");
    EXPECT_EQ(state.sent.get("Content-Type"), "application/json");
  }
  EXPECT_NE(held_->find(file()), nullptr);
  EXPECT_NE(held_->find(dir_ / "state.json"), nullptr);
  rewriteInPlace(dir_ / "state.json", R"({"version":2})");
  Recorder state;
  handleState(state, makeRequest("GET", "/state"), dir_ / "state.json", held_.get());
  EXPECT_EQ(state.body, R"({"version":2})");
}

}  // namespace
}  // namespace pb
