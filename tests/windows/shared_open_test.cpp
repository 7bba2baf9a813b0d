// Opening below the shared folder on Windows: plain names and paths opened
// element by element from the folder's handle, either separator, the
// failures as the system's numbers. A reparse point of our own is followed;
// Wine makes none (and has one user), so that part runs only where one can be made.
#include <gtest/gtest.h>
#include <pagebridge/base/error_kind.h>
#include <pagebridge/base/file.h>
#include <pagebridge/base/shared_open.h>

#include <iostream>
#include <string>

#include "windows/windows_support.h"

namespace pb {
namespace {

using testing::TempDir;
using testing::wideOf;
using testing::writeFile;

std::string contentOf(SharedOpen& opened) {
  char buf[64];
  const size_t n = readFullyAt(opened.file.native(), 0, buf, sizeof buf);
  return std::string(buf, n);
}

TEST(WindowsSharedOpen, OpensNamesAndPathsBelowTheFolder) {
  TempDir dir;
  ASSERT_TRUE(CreateDirectoryW(wideOf(dir / "renders").c_str(), nullptr));
  writeFile(dir / "state.json", "state");
  writeFile(dir / "renders\\a.png", "png");
  struct Case {
    std::string rel;
    std::string want;
  };
  const Case cases[] = {{"state.json", "state"}, {"renders\\a.png", "png"}, {"renders/a.png", "png"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = dir.path() + "\\" + c.rel;
    SharedOpen opened = openInSharedFolder(path, dir.path().size() + 1);
    ASSERT_TRUE(opened.file.valid()) << opened.err;
    EXPECT_FALSE(opened.foreignLink);
    EXPECT_EQ(contentOf(opened), c.want);
  }
  Result<File> folder = openForReading(dir.path());
  ASSERT_TRUE(folder.ok());
  SharedOpen at = openInSharedFolderAt(folder.value().native(), "state.json");
  ASSERT_TRUE(at.file.valid()) << at.err;
  EXPECT_EQ(contentOf(at), "state");
  Result<OpenRegularFile> regular = openSharedRegularFile(dir / "state.json");
  EXPECT_TRUE(regular.ok()) << regular.error().message;
}

TEST(WindowsSharedOpen, FailuresCarryTheSystemsNumbers) {
  TempDir dir;
  writeFile(dir / "state.json", "state");
  const char* missing[] = {"none.json", "none\\x.json", "state.json\\x"};
  for (const char* rel : missing) {
    SCOPED_TRACE(rel);
    SharedOpen opened = openInSharedFolder(dir.path() + "\\" + rel, dir.path().size() + 1);
    EXPECT_FALSE(opened.file.valid());
    EXPECT_FALSE(opened.foreignLink);
    EXPECT_TRUE(isMissing(opened.err)) << opened.err;
  }
  Result<OpenRegularFile> none = openSharedRegularFile(dir / "none.json");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(isMissing(none.error().code));
}

TEST(WindowsSharedOpen, OurOwnLinkIsFollowed) {
  TempDir dir;
  writeFile(dir / "target.json", "target");
  if (!CreateSymbolicLinkW(wideOf(dir / "state.json").c_str(), wideOf(dir / "target.json").c_str(), 0) ||
      !testing::exists(dir / "state.json")) {
    std::cout << "[   NOTE   ] the system made no link: not tried\n";
    return;
  }
  SharedOpen opened = openInSharedFolder(dir / "state.json", dir.path().size() + 1);
  ASSERT_TRUE(opened.file.valid()) << opened.err;
  EXPECT_FALSE(opened.foreignLink);
  EXPECT_EQ(contentOf(opened), "target");
}

}  // namespace
}  // namespace pb
