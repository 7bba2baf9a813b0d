/*
 * Removes four kinds of directory entry from a temporary folder and then looks at what is left on
 * disk. A plain file and a symbolic link go; a missing name and a folder are refused with their
 * errno code and a message built from it.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/remove_file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/helper_process.h"

namespace pb {
namespace {

TEST(RemoveFile, RemovesOneNameAndNeverAFolder) {
  pb::testing::TempDir dir;
  pb::testing::writeFile(dir / "file", "x");
  pb::testing::writeFile(dir / "target", "kept");
  // The link points at a file that exists, so a removal that followed it would delete the target
  // and fail the check below.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  struct Case {
    std::string name;
    int wantCode;  // 0: removed
  } cases[] = {{"file", 0}, {"link", 0}, {"missing", ENOENT}, {"folder", EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status removed = removeFile(dir / c.name);
    if (c.wantCode == 0) {
      EXPECT_TRUE(removed.ok()) << removed.error().message;
    } else {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().code, c.wantCode);
      EXPECT_EQ(removed.error().message, "remove " + (dir / c.name) + ": " + systemReason(c.wantCode));
    }
  }
  EXPECT_FALSE(pb::testing::fileExists(dir / "file"));
  EXPECT_FALSE(pb::testing::fileExists(dir / "link"));
  EXPECT_EQ(pb::testing::readFile(dir / "target"), "kept");  // what the link named stays
  EXPECT_TRUE(pb::testing::fileExists(dir / "folder"));
}

}  // namespace
}  // namespace pb
