/*
 * Checks fileInfo against real paths in a temporary folder: a file, a folder, a link to that
 * folder and a name that does not exist. What it reports is compared with fixed values and with
 * the system's own stat of the same path.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/file_info.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/helper_process.h"

namespace pb {
namespace {

using testing::TempDir;

TEST(FileInfo, TellsWhatAPathNames) {
  TempDir dir;
  testing::writeFile(dir / "file", "12345");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // Set explicitly, since the mode a new file gets depends on the umask.
  ASSERT_EQ(::chmod((dir / "file").c_str(), 0640), 0);
  // A relative target is resolved from the folder that holds the link, so "folder" needs no path
  // in front.
  ASSERT_EQ(::symlink("folder", (dir / "link").c_str()), 0);
  struct Case {
    const char* name;
    bool folder;
    bool regular;
    unsigned permissions;
    int64_t size;
  } cases[] = {
      {"file", false, true, 0640, 5},
      {"folder", true, false, 0700, -1},
      {"link", true, false, 0700, -1},  // followed to the folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FileInfo> info = fileInfo(dir / c.name);
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info.value().folder, c.folder);
    EXPECT_EQ(info.value().regular, c.regular);
    EXPECT_EQ(info.value().permissions, c.permissions);
    // -1 marks a size that is not compared, as a folder's size depends on the file system.
    if (c.size >= 0) {
      EXPECT_EQ(info.value().size, c.size);
    }
    EXPECT_EQ(info.value().owner, static_cast<int64_t>(::geteuid()));
    EXPECT_TRUE(info.value().ownedByThisUser);
    struct stat st {};
    ASSERT_EQ(::stat((dir / c.name).c_str(), &st), 0);
    EXPECT_EQ(info.value().modifiedNanos,
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  }
  Result<FileInfo> missing = fileInfo(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "stat " + dir / "none" + ": no such file or directory");
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace pb
