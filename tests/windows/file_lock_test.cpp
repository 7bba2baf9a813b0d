#include <pagebridge/base/file_lock.h>

#include <string>

#include "windows/windows_support.h"

namespace pb {
namespace {

using testing::readFile;
using testing::TempDir;

// One holder at a time, even within one process; the others still read what
// the holder wrote; the lock goes with the holder, and the file stays.
TEST(WindowsFileLock, OneHolderWhoseContentOthersRead) {
  TempDir dir;
  const std::string path = dir / "plugin.lock";
  Result<FileLock> first = FileLock::take(path);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first.value().held());
  ASSERT_TRUE(first.value().replaceContent("a longer first text").ok());
  ASSERT_TRUE(first.value().replaceContent("pid 42").ok());
  EXPECT_EQ(readFile(path), "pid 42") << "the content is replaced whole";

  Result<FileLock> second = FileLock::take(path);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_FALSE(second.value().held());
  EXPECT_EQ(second.value().firstBytes(64), "pid 42");
  EXPECT_EQ(second.value().firstBytes(3), "pid");

  first = FileLock();
  EXPECT_EQ(readFile(path), "pid 42") << "the file stays";
  Result<FileLock> third = FileLock::take(path);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third.value().held()) << "released with its holder";

  Result<FileLock> missingFolder = FileLock::take(dir / "none\\plugin.lock");
  ASSERT_FALSE(missingFolder.ok());
  EXPECT_EQ(missingFolder.error().message.rfind("open " + (dir / "none\\plugin.lock") + ": ", 0), 0u);
}

}  // namespace
}  // namespace pb
