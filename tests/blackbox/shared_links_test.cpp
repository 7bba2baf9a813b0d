// Links another local user plants in the shared folder, where the helper reads
// the plugin's files, and the warning about a shared folder open to others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "blackbox/reliability_support.h"
#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

namespace fs = std::filesystem;

// A user the tests give links to; only root can give a link away.
constexpr uid_t kOtherUser = 65534;

// What a link at one place of the shared folder leads to, and how the helper
// shows whether it followed it.
struct Place {
  const char* name;
  const char* link;  // the link's name in the shared folder
  // Fills the folder `elsewhere` the link points into and returns the link's target.
  std::string (*prepare)(const TempDir& elsewhere);
  const char* target;    // the request that reads through the link; nullptr: the heartbeat
  const char* followed;  // the body when followed (the heartbeat: its log line)
  const char* refused;   // the body when refused (the heartbeat: its log line)
};

const Place kPlaces[] = {
    {"state.json", "state.json",
     [](const TempDir& e) {
       writeFile(e / "secret.json", "{\"secret\":1}");
       return e / "secret.json";
     },
     "/state", "{\"secret\":1}", "{\"version\":0,\"phase\":\"starting\"}"},
    {"a render", "renders/r.txt",
     [](const TempDir& e) {
       writeFile(e / "secret.txt", "secret");
       return e / "secret.txt";
     },
     "/renders/r.txt", "secret", "404 page not found\n"},
    {"the renders folder", "renders",
     [](const TempDir& e) {
       fs::create_directory(e / "dir");
       writeFile(e / "dir/r.txt", "secret");
       return e / "dir";
     },
     "/renders/r.txt", "secret", "404 page not found\n"},
    {"a folder in renders", "renders/sub",
     [](const TempDir& e) {
       fs::create_directory(e / "dir");
       writeFile(e / "dir/r.txt", "secret");
       return e / "dir";
     },
     "/renders/sub/r.txt", "secret", "404 page not found\n"},
    {"heartbeat.json", "heartbeat.json",
     [](const TempDir& e) {
       // Read when followed, and unusable in a way that says so.
       writeFile(e / "beat.json", "{\"ts_ms\":0}");
       return e / "beat.json";
     },
     nullptr, "heartbeat.json unusable: \"ts_ms\" is missing, null or 0",
     "heartbeat.json unusable: a link owned by another user"},
};

// A link owned by another user anywhere below the shared folder is not
// followed: /state answers as without a state, a render 404, the heartbeat is
// unusable and says why. The same link owned by the helper's user is followed.
TEST(SharedLinks, OnlyTheHelpersOwnLinksAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  for (const Place& place : kPlaces) {
    for (const bool foreign : {true, false}) {
      SCOPED_TRACE(std::string(place.name) + (foreign ? ", another user's link" : ", the helper's own link"));
      TempDir ipc, web, elsewhere;
      fs::create_directories(ipc / "renders");
      const std::string link = ipc / place.link;
      fs::remove(link);
      fs::create_symlink(place.prepare(elsewhere), link);
      if (foreign) {
        ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
      }
      HelperProcess p({"-port", "0", "-ipc", ipc.path(), "-web", web.path()});
      ASSERT_TRUE(p.waitForStart(ipc / "helper-ready.json")) << p.stderrText();
      const std::string want = foreign ? place.refused : place.followed;
      if (place.target == nullptr) {
        EXPECT_TRUE(waitForLog(p, want, 5)) << p.stderrText();
        // Said once, whatever the ticks that read it since.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const std::string log = p.stderrText();
        EXPECT_EQ(log.find(want), log.rfind(want)) << log;
        continue;
      }
      const std::string ready = readFile(ipc / "helper-ready.json");
      const int port = std::atoi(ready.c_str() + ready.find("\"port\":") + 7);
      HttpClient c(port);
      auto r = c.roundTrip("GET", place.target);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, foreign && std::string(place.target) != "/state" ? 404 : 200) << r->head;
      EXPECT_EQ(r->body, want);
      if (std::string(place.target) == "/state") continue;
      // A conditional request, answered without reading the file, refuses the link alike.
      ASSERT_TRUE(
          c.send(std::string("GET ") + place.target +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n"));
      auto conditional = c.answer("GET");
      ASSERT_TRUE(conditional);
      EXPECT_EQ(conditional->status, foreign ? 404 : 304) << conditional->head;
    }
  }
}

// The log lines after the start-up line, up to the end of what has been logged.
std::string linesAfterStart(const HelperProcess& p) {
  const std::string log = p.stderrText();
  const size_t start = log.find("listening on");
  if (start == std::string::npos) return "";
  const size_t next = log.find('\n', start);
  return next == std::string::npos ? "" : log.substr(next + 1);
}

// A shared folder others may write, or another user's, is named at start, right
// after the start-up line, with its owner and mode; the helper's own private
// folder is not.
TEST(SharedLinks, SharedFolderOpenToOthersIsReported) {
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;    // needs root
    const char* shown;  // the mode as the line shows it; nullptr: no line
  } cases[] = {
      {"writable by everyone", 0777, false, "0777"},
      {"writable by everyone, sticky", 01777, false, "01777"},
      {"writable by the group", 0770, false, "0770"},
      {"private", 0700, false, nullptr},
      {"readable by others only", 0755, false, nullptr},
      {"another user's", 0700, true, "0700"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.otherOwner && ::geteuid() != 0) {
      std::printf("skipped: a folder of another user needs root\n");
      continue;
    }
    TempDir ipc, web;
    ASSERT_EQ(::chmod(ipc.path().c_str(), k.mode), 0);
    const uid_t owner = k.otherOwner ? kOtherUser : ::geteuid();
    if (k.otherOwner) {
      ASSERT_EQ(::chown(ipc.path().c_str(), owner, owner), 0);
    }
    HeartbeatWriter beat(ipc.path());
    HelperProcess p({"-port", "0", "-ipc", ipc.path(), "-web", web.path()});
    ASSERT_TRUE(waitForLog(p, "listening on", 10)) << p.stderrText();
    // The alive file's first tick comes a second later: by then the warning is out.
    ASSERT_TRUE(p.waitForFile(ipc / "helper-alive.json", 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string after = linesAfterStart(p);
    if (k.shown == nullptr) {
      EXPECT_EQ(after.find("is open to other users"), std::string::npos) << p.stderrText();
      continue;
    }
    const std::string want = " shared folder " + ipc.path() + " is open to other users (owner " +
                             std::to_string(owner) + ", mode " + k.shown + ")\n";
    // The first line after the start-up line.
    const size_t nl = after.find('\n');
    ASSERT_NE(nl, std::string::npos) << p.stderrText();
    const std::string first = after.substr(0, nl + 1);
    ASSERT_GE(first.size(), want.size()) << p.stderrText();
    EXPECT_EQ(first.substr(first.size() - want.size()), want) << p.stderrText();
  }
}

}  // namespace
}  // namespace pb::testing
