/*
 * Exercises writeAtomically on a real file system: the bytes go to the target's name plus `.tmp`,
 * which is then renamed over the target. The tests go from plain writes and file modes to failures
 * with their exact messages, and then to links, FIFOs and hard links planted at the names it uses.
 * What counts afterwards is the state of both names as well as the returned Status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pagebridge/base/atomic_write.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/helper_process.h"

namespace pb {
namespace {

namespace fs = std::filesystem;

using testing::fileExists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one scope. It belongs to the whole process, so without the restore a strict
// mask from one case would change the modes of files made by later tests.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteAtomically, WritesAndReplaces) {
  struct Case {
    const char* name;
    mode_t umask;
    const char* oldTarget;  // nullptr: none
    const char* oldTemp;    // nullptr: none
    mode_t oldTempMode;
    std::string bytes;
    mode_t wantMode;
  } cases[] = {
      {"new file", 022, nullptr, nullptr, 0, R"({"pid":1,"port":2})", 0644},
      {"new file under a strict umask", 077, nullptr, nullptr, 0, "x", 0600},
      {"empty content", 022, nullptr, nullptr, 0, "", 0644},
      {"bytes of every value", 022, nullptr, nullptr, 0, std::string("\0\xff\n", 3), 0644},
      {"replaces a longer file", 022, "a much longer previous content", nullptr, 0, "short", 0644},
      {"reuses a left-over temp, truncated, keeping its mode", 022, "old", "left over from a crash, long",
       0600, "new", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedUmask mask(c.umask);
    const std::string path = dir / "helper-ready.json";
    if (c.oldTarget) writeFile(path, c.oldTarget);
    if (c.oldTemp) {
      writeFile(path + ".tmp", c.oldTemp);
      // Set explicitly, since the umask affects files as they are created. A fresh file would get
      // 0644 under this case's umask of 022, so the 0600 wanted shows that the left-over file
      // itself was reused.
      ASSERT_EQ(::chmod((path + ".tmp").c_str(), c.oldTempMode), 0);
    }
    Status s = writeAtomically(path, c.bytes);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(readFile(path), c.bytes);
    EXPECT_EQ(modeOf(path), c.wantMode);
    EXPECT_FALSE(fileExists(path + ".tmp"));
  }
}

TEST(WriteAtomically, ReaderOfTheOldFileKeepsItWhole) {
  TempDir dir;
  const std::string path = dir / "helper-alive.json";
  writeFile(path, R"({"count":1,"pid":9})");
  // Holds the old file open across the replacement. The rename moves the name to a new file and
  // leaves this descriptor on the old one; writing in place would change what pread returns below.
  const int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  ASSERT_TRUE(writeAtomically(path, R"({"count":2,"pid":9})").ok());
  char buf[64];
  ssize_t n = ::pread(old, buf, sizeof buf, 0);
  ::close(old);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), R"({"count":1,"pid":9})");
  EXPECT_EQ(readFile(path), R"({"count":2,"pid":9})");
}

// Linux rename itself reports EISDIR for a file over a folder, so the `file exists` wanted in both
// such cases is wording that differs from the system's and has to be kept.
TEST(WriteAtomically, Failures) {
  struct Case {
    const char* name;
    void (*setUp)(const std::string& dir);
    const char* target;  // relative to the folder
    const char* want;    // with DIR for the folder
    // Whether the temporary name exists afterwards. It is true just where the case planted a
    // folder there, which the failed write must leave alone.
    bool tempLeft;
  } cases[] = {
      {"folder at the target: refused, temp removed",
       [](const std::string& d) { std::filesystem::create_directory(d + "/t.json"); }, "t.json",
       "rename DIR/t.json.tmp DIR/t.json: file exists", false},
      {"non-empty folder at the target",
       [](const std::string& d) { std::filesystem::create_directories(d + "/t.json/inner"); }, "t.json",
       "rename DIR/t.json.tmp DIR/t.json: file exists", false},
      {"folder at the temporary name",
       [](const std::string& d) { std::filesystem::create_directory(d + "/t.json.tmp"); }, "t.json",
       "open DIR/t.json.tmp: is a directory", true},
      {"shared folder gone", [](const std::string&) {}, "gone/t.json",
       "open DIR/gone/t.json.tmp: no such file or directory", false},
      {"a file where a folder should be", [](const std::string& d) { testing::writeFile(d + "/f", "x"); },
       "f/t.json", "open DIR/f/t.json.tmp: not a directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setUp(dir.path());
    const std::string path = dir / c.target;
    Status s = writeAtomically(path, "{}");
    ASSERT_FALSE(s.ok());
    std::string want = c.want;
    // Replaces each DIR, of which the rename messages have two. Stepping on by the length of the
    // inserted path keeps the search out of it, so a folder name that happened to contain DIR
    // would not be replaced again.
    for (size_t at = 0; (at = want.find("DIR", at)) != std::string::npos; at += dir.path().size()) {
      want.replace(at, 3, dir.path());
    }
    EXPECT_EQ(s.error().message, want);
    EXPECT_EQ(fileExists(path + ".tmp"), c.tempLeft);
  }
}

TEST(WriteAtomically, SymlinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  std::filesystem::create_directory(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "t.json");
  ASSERT_TRUE(writeAtomically(dir / "t.json", "{}").ok());
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "t.json"));
  EXPECT_EQ(readFile(dir / "t.json"), "{}");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// Whatever another user of the shared folder plants at the temporary name is
// replaced, never followed or written through: the victim stays as it was and
// the target is a fresh file of mode 0644 less the umask.
TEST(WriteAtomically, PlantedTemporaryNameIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    // Plants something at `tmp`; `victim` is a file outside the write's reach.
    void (*plant)(const std::string& tmp, const std::string& victim);
    bool victimExists;  // afterwards, holding "victim"
  } cases[] = {
      {"link to a file", [](const std::string& tmp, const std::string& v) { fs::create_symlink(v, tmp); },
       true},
      {"dangling link",
       [](const std::string& tmp, const std::string& v) {
         // With the victim gone, an open that followed the link and created the file would bring
         // it back, which the false victimExists of this case catches.
         fs::remove(v);
         fs::create_symlink(v, tmp);
       },
       false},
      {"link to a folder",
       [](const std::string& tmp, const std::string& v) {
         fs::create_directory_symlink(fs::path(v).parent_path(), tmp);
       },
       true},
      {"link to itself", [](const std::string& tmp, const std::string&) { fs::create_symlink(tmp, tmp); },
       true},
      {"FIFO without a reader",
       [](const std::string& tmp, const std::string&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0); }, true},
      {"second name of another file",
       [](const std::string& tmp, const std::string& v) { fs::create_hard_link(v, tmp); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, elsewhere;
    ScopedUmask mask(022);
    const std::string path = dir / "helper-alive.json";
    const std::string victim = elsewhere / "victim";
    writeFile(victim, "victim");
    c.plant(path + ".tmp", victim);
    Status s = writeAtomically(path, R"({"count":2,"pid":9})");
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(readFile(path), R"({"count":2,"pid":9})");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(modeOf(path), 0644u);
    // Looks at the name itself, not through it: a dangling link left behind would otherwise pass
    // as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
    EXPECT_EQ(fileExists(victim), c.victimExists);
    if (c.victimExists) {
      // The hard link case depends on this: that plant is a regular file, and truncating or
      // writing it would change the victim's content too.
      EXPECT_EQ(readFile(victim), "victim");
    }
  }
}

// A FIFO at the temporary name with a reader waiting would take the bytes; it is
// replaced like any other file that is not regular.
TEST(WriteAtomically, FifoWithAReaderIsReplaced) {
  TempDir dir;
  const std::string path = dir / "t.json";
  ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0666), 0);
  // O_NONBLOCK lets the read end open with no writer present; a plain open would hang here.
  const int reader = ::open((path + ".tmp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(writeAtomically(path, "{}").ok());
  char buf[8];
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // nothing came through, and no writer is left
  ::close(reader);
  EXPECT_EQ(readFile(path), "{}");
}

// A write that the system stops part-way (here the file size limit) reports the
// system's reason, removes the half-written temporary file and leaves the old target.
TEST(WriteAtomically, FailedWriteRemovesTempAndLeavesTarget) {
  TempDir dir;
  const std::string path = dir / "t.json";
  writeFile(path, "old");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The size limit and the ignored signal apply to a whole process, so a child takes them on and
  // sends its result back through the pipe.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Ten of the 25 bytes fit, and writing beyond them fails with EFBIG. SIGXFSZ has to be ignored
    // first, or it would kill the child before the error was returned. The limit covers files, not
    // pipes, so the longer message below still gets out.
    rlimit lim{10, 10};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Status s = writeAtomically(path, std::string(25, 'x'));
    std::string m = s.ok() ? "ok" : s.error().message;
    ssize_t n = ::write(out[1], m.data(), m.size());
    ::_exit(n == static_cast<ssize_t>(m.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string message;
  char buf[512];
  // Reads to end of file, which comes once the child exits; the parent's own write end must
  // already be closed or this would wait for ever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(message, "write " + path + ".tmp: file too large");
  EXPECT_FALSE(fileExists(path + ".tmp"));
  EXPECT_EQ(readFile(path), "old");
}

}  // namespace
}  // namespace pb
