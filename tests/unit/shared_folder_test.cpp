/*
 * Runs makeFolders against real temporary folders and checks what exists afterwards, the wording
 * of its errors and the permissions of the folders it makes. Each table case prepares its own
 * folder with the listed entries, so no case sees what another left behind.
 */
#include "exchange/shared_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    // The error names the level that is a file, not the whole path asked for: with a file at "a",
    // "a/b/renders" reports DIR/a.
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
    // Folders come before files, because the file "ipc/renders" needs "ipc" to exist.
    for (const char* d : c.dirs) std::filesystem::create_directories(dir / d);
    for (const char* f : c.files) testing::writeFile(dir / f, "x");
    Status s = makeFolders(dir / c.path);
    std::string want = c.wantError;
    if (size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir.path());
    if (want.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().message;
      EXPECT_TRUE(std::filesystem::is_directory(dir / c.path));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message, want);
    }
  }
}

TEST(MakeFolders, Mode0755LessUmask) {
  TempDir dir;
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test.
  const mode_t old = ::umask(027);
  Status s = makeFolders(dir / "ipc/renders");
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.error().message;
  for (const char* p : {"ipc", "ipc/renders"}) {
    SCOPED_TRACE(p);
    struct stat st {};
    ASSERT_EQ(::stat((dir / p).c_str(), &st), 0);
    // 0755 without the bits of 027 is 0750. The mask 07777 drops the file type but keeps the
    // setuid, setgid and sticky bits, which must therefore be clear.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
}

}  // namespace
}  // namespace pb
