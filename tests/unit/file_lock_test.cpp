// The exclusive lock on a file, within this process (the kit's FolderLock
// tests hold it against other processes).
#include <gtest/gtest.h>
#include <pagebridge/base/file_lock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "support/helper_process.h"

namespace pb {
namespace {

TEST(FileLock, OneHolderAtATimeEvenWithinAProcess) {
  pb::testing::TempDir dir;
  const std::string path = dir / "plugin.lock";
  Result<FileLock> first = FileLock::take(path);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first.value().held());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(first.value().replaceContent("123456").ok());
  ASSERT_TRUE(first.value().replaceContent("42").ok());  // the whole content, not over the old
  EXPECT_EQ(pb::testing::readFile(path), "42");

  Result<FileLock> second = FileLock::take(path);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_FALSE(second.value().held());
  EXPECT_EQ(second.value().firstBytes(32), "42");
  EXPECT_EQ(second.value().firstBytes(1), "4");

  // Moved, it is still held; released by the last owner, it can be taken again.
  FileLock moved = std::move(first.value());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(FileLock::take(path).value().held());
  moved = FileLock();
  Result<FileLock> third = FileLock::take(path);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third.value().held());
  EXPECT_EQ(pb::testing::readFile(path), "42");  // taking it leaves the content alone
}

TEST(FileLock, NeverThroughALink) {
  pb::testing::TempDir dir;
  pb::testing::writeFile(dir / "elsewhere", "theirs");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "plugin.lock").c_str()), 0);
  Result<FileLock> lock = FileLock::take(dir / "plugin.lock");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message, "open " + (dir / "plugin.lock") + ": " + systemReason(ELOOP));
  EXPECT_EQ(pb::testing::readFile(dir / "elsewhere"), "theirs");
}

}  // namespace
}  // namespace pb
