// Answers that must be exactly as fresh as the file, on the real binary: writers
// change state.json and a render (in place, by rename, by removal, by their
// permissions) while clients on several connections ask for them. Every answer
// must be a version no older than the newest whose change had completed before
// the request was sent. A read that overlaps an in-place write may mix two
// versions, as reading the file gives it; its oldest part still counts.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/reliability_support.h"
#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int kVersionWidth = 8;
constexpr int kVersionCopies = 16;
constexpr int kClients = 4;
// Of the render's changes, every kRemoveEvery-th removes it; the others replace it.
constexpr int64_t kRemoveEvery = 5;

// Version `v` as the file holds it: the number, fixed width, many times over.
std::string versionText(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*lld", kVersionWidth, static_cast<long long>(v));
  std::string out;
  for (int i = 0; i < kVersionCopies; ++i) out.append(buf, kVersionWidth);
  return out;
}

// The oldest version in a body of versionText copies, or -1 when it is none.
int64_t oldestVersion(const std::string& body) {
  if (body.size() != static_cast<size_t>(kVersionWidth * kVersionCopies)) return -1;
  int64_t oldest = INT64_MAX;
  for (size_t at = 0; at < body.size(); at += kVersionWidth) {
    const std::string part = body.substr(at, kVersionWidth);
    if (part.find_first_not_of("0123456789") != std::string::npos) return -1;
    oldest = std::min<int64_t>(oldest, std::stoll(part));
  }
  return oldest;
}

void writeInPlace(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::pwrite(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
}

void replace(const std::string& path, const std::string& bytes) {
  writeFile(path + ".new", bytes);
  ::rename((path + ".new").c_str(), path.c_str());
}

// Changes one file version after version; `completed` is the newest version
// whose change has returned, `started` the newest begun.
struct Writer {
  std::atomic<int64_t> started{0}, completed{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  template <typename Change>
  void run(Change change) {
    thread = std::thread([this, change] {
      for (int64_t v = 1; !stop.load(); ++v) {
        started.store(v);
        change(v);
        completed.store(v);
        // Pauses let the helper take the file into memory between changes.
        if (v % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  ~Writer() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

// The first removal of the render at or after change `v`.
int64_t nextRemoval(int64_t v) {
  return v % kRemoveEvery == 0 ? v : v + (kRemoveEvery - v % kRemoveEvery);
}

TEST(Freshness, AnswersAreNeverOlderThanTheLastCompletedChange) {
  RunningHelper helper;
  ASSERT_GT(helper.port, 0);
  HeartbeatWriter heartbeat(helper.ipc.path());
  const std::string state = helper.ipc / "state.json";
  const std::string render = helper.ipc / "renders/r.bin";
  ::mkdir((helper.ipc / "renders").c_str(), 0755);
  writeFile(state, versionText(0));
  writeFile(render, versionText(0));

  Writer stateWriter, renderWriter;
  // In place and by rename in turn: both must show at once.
  stateWriter.run([&](int64_t v) {
    if (v % 2 == 0) {
      writeInPlace(state, versionText(v));
    } else {
      replace(state, versionText(v));
    }
  });
  renderWriter.run([&](int64_t v) {
    if (v % kRemoveEvery == 0) {
      ::unlink(render.c_str());
    } else {
      replace(render, versionText(v));
    }
  });

  const int answers = scaled(100000);
  const auto deadline = Steady::now() + std::chrono::seconds(100);
  std::atomic<int> asked{0}, stale{0}, unanswered{0}, fromRender{0};
  std::mutex firstMu;
  std::string first;
  auto note = [&](const std::string& what) {
    stale.fetch_add(1);
    std::lock_guard lock(firstMu);
    if (first.empty()) first = what;
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = std::make_unique<HttpClient>(helper.port);
      for (int i = c; asked.fetch_add(1) < answers && Steady::now() < deadline; ++i) {
        const bool wantState = i % 2 == 0;
        Writer& writer = wantState ? stateWriter : renderWriter;
        const int64_t before = writer.completed.load();
        auto a = client->roundTrip("GET", wantState ? "/state" : "/renders/r.bin");
        if (!a) {
          unanswered.fetch_add(1);
          client = std::make_unique<HttpClient>(helper.port);
          continue;
        }
        if (!wantState && a->status == 404) {
          // Absent: right only when a removal at or after `before` had begun by now.
          if (nextRemoval(before) > writer.started.load()) {
            note("render 404 after version " + std::to_string(before) + " completed");
          }
          continue;
        }
        const int64_t got = a->status == 200 ? oldestVersion(a->body) : -1;
        if (!wantState) fromRender.fetch_add(1);
        if (got < before) {
          note(std::string(wantState ? "state" : "render") + " answered " + std::to_string(a->status) + " " +
               a->body.substr(0, 24) + "... after version " + std::to_string(before) + " completed");
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  stateWriter.stop.store(true);
  renderWriter.stop.store(true);
  EXPECT_GE(asked.load(), answers) << "too slow: not every request was made in time";
  EXPECT_EQ(stale.load(), 0) << first;
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(fromRender.load(), 0);
  EXPECT_GT(stateWriter.completed.load(), 100);
}

// The helper running as a user that permissions bind: this one, or "nobody"
// when the tests run as the superuser (whom no permission keeps from reading).
class BoundHelper {
 public:
  static constexpr uid_t kNobody = 65534;

  BoundHelper() {
    if (::geteuid() != 0) {
      own_ = std::make_unique<RunningHelper>();
      ipc = own_->ipc.path();
      port = own_->port;
      return;
    }
    ::chmod(dir_.path().c_str(), 0755);
    ipc = dir_ / "ipc";
    const std::string web = dir_ / "web";
    for (const std::string& d : {ipc, web}) {
      ::mkdir(d.c_str(), 0755);
      if (::chown(d.c_str(), kNobody, kNobody) != 0) return;
    }
    // Built before the fork: the child only makes system calls.
    HelperCommand command({"-port", "0", "-ipc", ipc, "-web", web});
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(devnull, fd);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
      ::execv(command.path(), command.argv());
      ::_exit(127);
    }
    const auto deadline = Steady::now() + std::chrono::seconds(10);
    while (!fileExists(ipc + "/helper-ready.json") && Steady::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string text = readFile(ipc + "/helper-ready.json");
    const size_t at = text.find("\"port\":");
    if (at != std::string::npos) port = std::atoi(text.c_str() + at + 7);
  }
  ~BoundHelper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BoundHelper(const BoundHelper&) = delete;
  BoundHelper& operator=(const BoundHelper&) = delete;

  std::string ipc;
  int port = 0;

 private:
  TempDir dir_;
  std::unique_ptr<RunningHelper> own_;
  pid_t pid_ = -1;
};

// A file made unreadable answers as it does when read, at once: 403 for a
// render, the starting state for state.json; readable again, the file itself.
TEST(Freshness, PermissionChangesShowAtOnce) {
  BoundHelper helper;
  ASSERT_GT(helper.port, 0);
  HeartbeatWriter heartbeat(helper.ipc);
  const std::string state = helper.ipc + "/state.json";
  const std::string render = helper.ipc + "/renders/r.bin";
  ::mkdir((helper.ipc + "/renders").c_str(), 0755);
  writeFile(state, versionText(1));
  writeFile(render, versionText(1));
  HttpClient client(helper.port);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3; ++i) {  // answered, and so held, while readable
      auto s = client.roundTrip("GET", "/state");
      auto r = client.roundTrip("GET", "/renders/r.bin");
      ASSERT_TRUE(s && r);
      EXPECT_EQ(s->body, versionText(1));
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, versionText(1));
    }
    ASSERT_EQ(::chmod(state.c_str(), 0), 0);
    ASSERT_EQ(::chmod(render.c_str(), 0), 0);
    auto s = client.roundTrip("GET", "/state");
    auto r = client.roundTrip("GET", "/renders/r.bin");
    ASSERT_TRUE(s && r);
    EXPECT_EQ(s->body, "{\"version\":0,\"phase\":\"starting\"}");
    EXPECT_EQ(r->status, 403);
    ASSERT_EQ(::chmod(state.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(render.c_str(), 0644), 0);
  }
}

}  // namespace
}  // namespace pb::testing
