/*
 * Checks makeFolders, which creates a path with its missing parents, and makePrivateFolder, which
 * creates a uniquely named folder for its owner alone, on the real file system. Both return a
 * Result, read as a value when ok() holds and as an error otherwise. Two tests change the umask,
 * which the whole process shares, and restore it before their first assertion, since a failing
 * ASSERT leaves the test at once.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/folders.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/helper_process.h"

namespace pb {
namespace {

using testing::TempDir;

TEST(MakeFolders, CreatesOrReports) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // regular files made first
    std::vector<const char*> dirs;   // folders made first
    const char* path;
    const char* wantError;  // "" for success; DIR stands for the folder
  } cases[] = {
      {"missing shared folder made with renders", {}, {}, "ipc/renders", ""},
      {"several missing levels", {}, {}, "a/b/c/renders", ""},
      {"existing folder is fine", {}, {"ipc/renders"}, "ipc/renders", ""},
      {"parent exists", {}, {"ipc"}, "ipc/renders", ""},
      {"double and trailing slashes", {}, {}, "a//b/", ""},
      {"shared folder is a file", {"ipc"}, {}, "ipc/renders", "mkdir DIR/ipc: not a directory"},
      {"renders is a file",
       {"ipc/renders"},
       {"ipc"},
       "ipc/renders",
       "mkdir DIR/ipc/renders: not a directory"},
      {"a file higher up", {"a"}, {}, "a/b/renders", "mkdir DIR/a: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Folders go first because a file may lie inside one: in "renders is a file", ipc must exist
    // before ipc/renders can be written.
    for (const char* d : c.dirs) std::filesystem::create_directories(dir / d);
    for (const char* f : c.files) testing::writeFile(dir / f, "x");
    // Read before the call, as afterwards a successful case has the folder either way.
    const bool existed = std::filesystem::is_directory(dir / c.path);
    Result<bool> s = makeFolders(dir / c.path, 0755);
    std::string want = c.wantError;
    // The error names the component that blocks the way, not the path asked for: a/b/renders with
    // a file at a reports DIR/a.
    if (size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir.path());
    if (want.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().message;
      EXPECT_TRUE(std::filesystem::is_directory(dir / c.path));
      EXPECT_EQ(s.value(), !existed) << "true only when this call made the folder";
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message, want);
    }
  }
}

TEST(MakeFolders, GivenModeLessUmask) {
  TempDir dir;
  const mode_t old = ::umask(027);
  Result<bool> s = makeFolders(dir / "ipc/renders", 0755);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.error().message;
  for (const char* p : {"ipc", "ipc/renders"}) {
    SCOPED_TRACE(p);
    struct stat st {};
    ASSERT_EQ(::stat((dir / p).c_str(), &st), 0);
    // 0755 without the bits of umask 027 is 0750. The parent ipc, made on the way, is held to the
    // same mode as the last folder.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
}

TEST(MakePrivateFolder, MakesANewFolderOnlyItsOwnerEnters) {
  TempDir dir;
  // With an empty umask, the 0700 expected below can only come from the call itself.
  const mode_t old = ::umask(0);
  Result<std::string> first = makePrivateFolder(dir.path(), "pagebridge-");
  Result<std::string> second = makePrivateFolder(dir.path() + "/", "pagebridge-");
  ::umask(old);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_NE(first.value(), second.value());
  for (const std::string& made : {first.value(), second.value()}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(made.rfind(dir / "pagebridge-", 0), 0u);
    // mkdtemp fills in six characters, so the path is the prefix plus six.
    EXPECT_EQ(made.size(), (dir / "pagebridge-").size() + 6);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  Result<std::string> refused = makePrivateFolder(dir / "missing", "p-");
  ASSERT_FALSE(refused.ok());
  // The system has filled in the random part before it failed.
  const std::string& message = refused.error().message;
  // Those characters differ from run to run, so only the two ends of the message are compared.
  EXPECT_EQ(message.rfind("mkdtemp " + dir / "missing/p-", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(": no such file or directory")) << message;
  EXPECT_EQ(refused.error().code, ENOENT);
}

}  // namespace
}  // namespace pb
