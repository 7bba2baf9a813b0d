#include <fcntl.h>
#include <gtest/gtest.h>
#include <pagebridge/base/shared_open.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/helper_process.h"

namespace pb {
namespace {

namespace fs = std::filesystem;
using pb::testing::readFile;
using pb::testing::TempDir;
using pb::testing::writeFile;

constexpr uid_t kOtherUser = 65534;

// The first bytes of the open `file`, which is closed.
std::string contentOf(File file) {
  char buf[64];
  const ssize_t n = ::read(file.native(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void giveAway(const std::string& link) {
  ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
}

// Links below the shared folder are followed when ours and refused when
// another user's, at every depth; the shared folder's own path is followed
// whoever owns its links.
TEST(OpenInSharedFolder, FollowsOnlyOurOwnLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  TempDir top, elsewhere;
  const std::string shared = top / "shared";
  fs::create_directories(shared + "/d");
  writeFile(shared + "/f", "f");
  writeFile(shared + "/d/f", "d/f");
  writeFile(elsewhere / "secret", "secret");
  fs::create_directory(elsewhere / "dir");
  writeFile(elsewhere / "dir/f", "dir/f");
  fs::create_symlink(elsewhere / "secret", shared + "/own");
  fs::create_symlink(elsewhere / "dir", shared + "/ownd");
  fs::create_symlink("f", shared + "/relative");
  fs::create_symlink(elsewhere / "none", shared + "/dangling");
  fs::create_symlink(elsewhere / "secret", shared + "/theirs");
  giveAway(shared + "/theirs");
  fs::create_symlink(elsewhere / "dir", shared + "/theirsd");
  giveAway(shared + "/theirsd");
  fs::create_symlink(elsewhere / "secret", shared + "/d/theirs");
  giveAway(shared + "/d/theirs");
  fs::create_symlink(elsewhere / "dir", shared + "/ownd2");
  // The shared folder reached through another user's link: that path is the plugin's choice.
  fs::create_symlink(shared, top / "via");
  giveAway(top / "via");

  struct Case {
    const char* name;
    const char* below;
    const char* want;  // the content; nullptr when refused or failed
    int err;
    bool foreign;
  } cases[] = {
      {"a file", "f", "f", 0, false},
      {"a file in a folder", "d/f", "d/f", 0, false},
      {"our link to a file", "own", "secret", 0, false},
      {"our relative link", "relative", "f", 0, false},
      {"through our link to a folder", "ownd/f", "dir/f", 0, false},
      {"another user's link to a file", "theirs", nullptr, ENOENT, true},
      {"through another user's link to a folder", "theirsd/f", nullptr, ENOENT, true},
      {"another user's link in a folder", "d/theirs", nullptr, ENOENT, true},
      {"missing", "none", nullptr, ENOENT, false},
      {"missing in a folder", "d/none", nullptr, ENOENT, false},
      {"a file taken for a folder", "f/x", nullptr, ENOTDIR, false},
      {"our dangling link", "dangling", nullptr, ENOENT, false},
  };
  for (const std::string& folder : {shared, top / "via"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(folder + ": " + c.name);
      const std::string path = folder + "/" + c.below;
      SharedOpen opened = openInSharedFolder(path, folder.size() + 1);
      EXPECT_EQ(opened.foreignLink, c.foreign);
      if (c.want == nullptr) {
        EXPECT_FALSE(opened.file.valid());
        EXPECT_EQ(opened.err, c.err);
        continue;
      }
      ASSERT_TRUE(opened.file.valid()) << opened.err;
      EXPECT_EQ(::fcntl(opened.file.native(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(contentOf(std::move(opened.file)), c.want);
    }
  }

  // One name in a folder already open.
  const File d(::open(shared.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(d.valid());
  EXPECT_TRUE(openInSharedFolderAt(d.native(), "theirs").foreignLink);
  SharedOpen own = openInSharedFolderAt(d.native(), "own");
  ASSERT_TRUE(own.file.valid());
  EXPECT_EQ(contentOf(std::move(own.file)), "secret");

  // A file directly in the folder, read the way state.json and heartbeat.json are.
  bool foreign = false;
  Result<OpenRegularFile> refused = openSharedRegularFile(shared + "/theirs", &foreign);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(foreign);
  EXPECT_EQ(refused.error().message, "open " + shared + "/theirs: a link owned by another user");
  Result<OpenRegularFile> followed = openSharedRegularFile(shared + "/own", &foreign);
  ASSERT_TRUE(followed);
  EXPECT_FALSE(foreign);
  EXPECT_EQ(contentOf(std::move(followed.value().file)), "secret");
}

}  // namespace
}  // namespace pb
