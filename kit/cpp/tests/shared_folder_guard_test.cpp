// The shared folder as another user or another plugin could find it: held by a
// second plugin, open to others, links and FIFOs planted at the kit's
// temporary names, a folder planted at a request file's name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pagebridge/bridge.h>
#include <pagebridge/contract.h>
#include <pagebridge/folder_lock.h>
#include <pagebridge/render_store.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixtures.h"
#include "support/helper_process.h"

namespace pb::kit {
namespace {

using pb::testing::fileExists;
using pb::testing::readFile;
using pb::testing::TempDir;
using pb::testing::writeFile;

const std::string kLock(kLockFile);

std::string inUse(const std::string& folder, const std::string& pid) {
  return "shared folder " + folder + " is in use by another plugin (pid " + pid + ")";
}

TEST(FolderLock, WritesItsPidAndShutsOutASecondHolderInTheSameProcess) {
  TempDir dir;
  Result<FolderLock> first = FolderLock::take(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(readFile(dir / kLock), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat((dir / kLock).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<FolderLock> second = FolderLock::take(dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, inUse(dir.path(), std::to_string(::getpid())));

  first = FolderLock();  // released; the file stays
  EXPECT_TRUE(fileExists(dir / kLock));
  Result<FolderLock> third = FolderLock::take(dir.path());
  EXPECT_TRUE(third.ok());
}

// Another process holds the lock; what it left in the file names it, or not.
TEST(FolderLock, NamesAHolderInAnotherProcess) {
  struct Case {
    std::string name;
    bool withKit;          // the holder takes the lock with the kit (writing its pid)
    std::string contents;  // otherwise: flock alone, over these bytes
    std::string want;      // "@": the holder's pid
  };
  const Case cases[] = {
      {"a plugin on the kit", true, "", "@"},
      {"an empty file", false, "", "unknown"},
      {"not a number", false, "12x", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.withKit) writeFile(dir / kLock, c.contents);
    int taken[2], release[2];
    ASSERT_EQ(::pipe(taken), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(taken[0]);
      ::close(release[1]);
      bool locked = false;
      std::optional<Result<FolderLock>> lock;
      if (c.withKit) {
        lock.emplace(FolderLock::take(dir.path()));
        locked = lock->ok();
      } else {
        int fd = ::open((dir / kLock).c_str(), O_RDWR);
        locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      }
      char said = locked ? 'y' : 'n';
      (void)!::write(taken[1], &said, 1);
      char wait;
      (void)!::read(release[0], &wait, 1);  // held until the parent closes its end
      ::_exit(0);
    }
    ::close(taken[1]);
    ::close(release[0]);
    char said = 0;
    ASSERT_EQ(::read(taken[0], &said, 1), 1);
    EXPECT_EQ(said, 'y');

    Result<FolderLock> mine = FolderLock::take(dir.path());
    ::close(release[1]);
    ::close(taken[0]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ASSERT_FALSE(mine.ok());
    EXPECT_EQ(mine.error().message, inUse(dir.path(), c.want == "@" ? std::to_string(holder) : c.want));
    EXPECT_EQ(readFile(dir / kLock), c.withKit ? std::to_string(holder) : c.contents);  // left as it was

    Result<FolderLock> after = FolderLock::take(dir.path());  // the holder is gone
    EXPECT_TRUE(after.ok());
  }
}

TEST(FolderLock, NeverFollowsALinkAtItsName) {
  struct Case {
    std::string name;
    bool victimExists;
  };
  const Case cases[] = {{"a link to a file", true}, {"a dangling link", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, elsewhere;
    const std::string victim = elsewhere / "victim";
    if (c.victimExists) writeFile(victim, "precious");
    ASSERT_EQ(::symlink(victim.c_str(), (dir / kLock).c_str()), 0);
    Result<FolderLock> lock = FolderLock::take(dir.path());
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message, "open " + (dir / kLock) + ": too many levels of symbolic links");
    EXPECT_EQ(fileExists(victim), c.victimExists);
    if (c.victimExists) {
      EXPECT_EQ(readFile(victim), "precious");
    }
  }
}

// Two bridges on one folder: the second is refused before it touches anything,
// and the folder is free again once the first is gone.
TEST(Bridge, TwoBridgesNeverShareAFolder) {
  TempDir ipc, web;
  BridgeOptions o = optionsFor(ipc, web, PB_BINARY);
  Result<std::unique_ptr<Bridge>> first = Bridge::start(o);
  ASSERT_TRUE(first.ok()) << first.error().message;
  const std::string pending = o.ipcDir + "/req-1-000001.json";
  writeFile(pending, R"({"action":"toggle","id":"1-000001"})");
  const std::string ready = readFile(o.ipcDir + "/helper-ready.json");

  Result<std::unique_ptr<Bridge>> second = Bridge::start(o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, inUse(o.ipcDir, std::to_string(::getpid())));
  EXPECT_TRUE(fileExists(pending));  // the first one's action is still there
  EXPECT_EQ(readFile(o.ipcDir + "/helper-ready.json"), ready);
  EXPECT_EQ(first.value()->checkHelper(), std::nullopt);

  first.value().reset();
  EXPECT_EQ(readFile(o.ipcDir + "/" + kLock), std::to_string(::getpid()));  // the file stays
  Result<std::unique_ptr<Bridge>> third = Bridge::start(o);
  ASSERT_TRUE(third.ok()) << third.error().message;
}

// A shared folder the plugin names but did not have the kit create: refused
// when others could write into it or it is another user's, before anything
// is written into it.
TEST(Bridge, RefusesASharedFolderOpenToOthers) {
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;       // 0: this user
    std::string want;  // empty: starts
  };
  const uid_t me = ::geteuid();
  const uid_t other = me == 65534 ? 65533 : 65534;
  const std::string otherText = std::to_string(other), meText = std::to_string(me);
  const Case cases[] = {
      {"everyone writes", 0777, me, "(owner " + meText + ", mode 0777)"},
      {"sticky and open", 01777, me, "(owner " + meText + ", mode 01777)"},
      {"group writes", 0770, me, "(owner " + meText + ", mode 0770)"},
      {"others write only", 0703, me, "(owner " + meText + ", mode 0703)"},
      {"another user's", 0700, other, "(owner " + otherText + ", mode 0700)"},
      {"private", 0700, me, ""},
      {"readable by all", 0755, me, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ipc, web;
    BridgeOptions o = optionsFor(ipc, web, PB_BINARY);
    ASSERT_EQ(::mkdir(o.ipcDir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(o.ipcDir.c_str(), c.mode), 0);
    if (c.owner != me && ::chown(o.ipcDir.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "cannot give a folder to another user here";
    }
    Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
    if (c.want.empty()) {
      EXPECT_TRUE(started.ok()) << started.error().message;
      continue;
    }
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "shared folder " + o.ipcDir + " is open to other users " + c.want);
    for (std::string_view name : {kLockFile, kHeartbeatFile, kRendersDir}) {
      EXPECT_FALSE(fileExists(o.ipcDir + "/" + std::string(name))) << name;
    }
  }
}

// What the kit creates is private, every missing parent included, and is not
// then refused for the modes its parents happen to have.
TEST(Bridge, CreatesTheSharedFolderAndItsParentsPrivately) {
  TempDir ipc, web;
  ASSERT_EQ(::chmod(ipc.path().c_str(), 01777), 0);  // like /tmp
  BridgeOptions o = optionsFor(ipc, web, PB_BINARY);
  o.ipcDir = ipc / "a/b/shared";
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message;
  for (const char* made : {"a", "a/b", "a/b/shared", "a/b/shared/renders"}) {
    SCOPED_TRACE(made);
    struct stat st {};
    ASSERT_EQ(::stat((ipc / made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(Bridge, RefusesAPageFolderThatIsNone) {
  struct Case {
    std::string name;
    std::string page;  // under a temporary folder holding the file "file"
    std::string want;
  };
  const Case cases[] = {
      {"missing", "nope", "does not exist"},
      {"under a file", "file/sub", "does not exist"},
      {"a file", "file", "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ipc, web;
    writeFile(web / "file", "x");
    BridgeOptions o = optionsFor(ipc, web, PB_BINARY);
    o.webDir = web / c.page;
    Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "page folder " + o.webDir + " " + c.want);
    EXPECT_FALSE(fileExists(o.ipcDir));  // nothing made
  }
}

// What another user might plant at each of the kit's temporary names: the
// kit's write goes to its own file all the same, nothing is written through a
// link, and no FIFO holds a writer up.
TEST(Bridge, NeverWritesThroughWhatIsPlantedAtATemporaryName) {
  TempDir ipc, web, elsewhere;
  BridgeOptions o = optionsFor(ipc, web, PB_BINARY);
  o.heartbeatPeriod = std::chrono::milliseconds(20);
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message;
  Bridge& bridge = *started.value();

  enum class Plant { linkToVictim, danglingLink, fifo };
  const std::pair<std::string, Plant> plants[] = {
      {"a link to a victim", Plant::linkToVictim},
      {"a dangling link", Plant::danglingLink},
      {"a FIFO", Plant::fifo},
  };
  int round = 0;
  for (const std::string target : {"heartbeat", "state", "render"}) {
    for (const auto& [plantName, plant] : plants) {
      SCOPED_TRACE(target + ", " + plantName);
      ++round;
      const std::string victim = elsewhere / ("victim-" + std::to_string(round));
      const std::string bytes = "<svg id=\"" + std::to_string(round) + "\"/>";
      std::string real;  // the file the kit means to write
      if (target == "heartbeat") real = o.ipcDir + "/" + std::string(kHeartbeatFile);
      if (target == "state") real = o.ipcDir + "/" + std::string(kStateFile);
      if (target == "render") real = bridge.rendersDir() + "/" + renderName(bytes, ".svg").value();
      const std::string tmp = real + std::string(kTempSuffix);
      if (plant == Plant::linkToVictim) writeFile(victim, "precious");
      if (plant == Plant::fifo) {
        ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0);
      } else {
        ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
      }

      const std::string before = readFile(real);
      if (target == "state") {
        ASSERT_TRUE(bridge.publishState(bytes).ok());
      } else if (target == "render") {
        Result<std::string> name = bridge.writeRender(bytes, ".svg");
        ASSERT_TRUE(name.ok()) << name.error().message;
      } else {
        // The heartbeat thread writes on its own: wait for a beat after the plant.
        for (int i = 0; i < 250 && readFile(real) == before; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      if (target == "heartbeat") {
        EXPECT_NE(readFile(real), before) << "no beat written";
        EXPECT_EQ(readFile(real).rfind("{\"ts_ms\":", 0), 0u);
      } else {
        EXPECT_EQ(readFile(real), bytes);
      }
      if (plant == Plant::linkToVictim) {
        EXPECT_EQ(readFile(victim), "precious");
      } else if (plant == Plant::danglingLink) {
        EXPECT_FALSE(fileExists(victim));
      }
      struct stat st {};
      if (::lstat(tmp.c_str(), &st) == 0) {  // only a beat under way may be there
        EXPECT_EQ(target, "heartbeat");
        EXPECT_TRUE(S_ISREG(st.st_mode));
      }
    }
  }
}

// A folder planted at a request file's name neither stops the start nor the
// plugin's loop: it is reported once, and actions keep coming.
TEST(Bridge, CarriesOnPastAFolderAtARequestName) {
  TempDir ipc, web;
  BridgeOptions o = optionsFor(ipc, web, PB_BINARY);
  ASSERT_EQ(::mkdir(o.ipcDir.c_str(), 0700), 0);
  const std::string planted = o.ipcDir + "/req-1-000001.json";
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  writeFile(o.ipcDir + "/req-1-000002.json", R"({"action":"stale","id":"1-000002"})");
  Result<std::unique_ptr<Bridge>> started = Bridge::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message;
  Bridge& bridge = *started.value();
  EXPECT_FALSE(fileExists(o.ipcDir + "/req-1-000002.json"));  // the stale one went

  std::vector<std::string> handled, problems;
  auto handle = [&](const Request& r) { handled.push_back(r.action); };
  auto problem = [&](const RequestProblem& p) { problems.push_back(p.fileName + ": " + p.error.message); };
  for (int round = 0; round < 3; ++round) {
    if (round == 1) writeFile(o.ipcDir + "/req-2-000001.json", R"({"action":"toggle","id":"2-000001"})");
    Result<size_t> taken = bridge.takeRequests(handle, problem);
    ASSERT_TRUE(taken.ok()) << taken.error().message;
  }
  EXPECT_EQ(handled, std::vector<std::string>{"toggle"});
  EXPECT_EQ(problems, std::vector<std::string>{"req-1-000001.json: remove " + planted + ": is a directory"});
  EXPECT_EQ(bridge.checkHelper(), std::nullopt);
}

}  // namespace
}  // namespace pb::kit
