#include "file_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/helper_process.h"

namespace pb::kit {
namespace {

using pb::testing::fileExists;
using pb::testing::readFile;
using pb::testing::TempDir;
using pb::testing::writeFile;

// A full disk, made deterministic: files of this process may not grow past
// `bytes`, and the write that would reports EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_;
};

TEST(WriteAtomically, ReplacesTheFileOrLeavesItAsItWas) {
  TempDir dir;
  const std::string path = dir / "state.json";
  ASSERT_TRUE(writeAtomically(path, "old").ok());
  ASSERT_TRUE(writeAtomically(path, "new").ok());
  EXPECT_EQ(readFile(path), "new");
  EXPECT_FALSE(fileExists(path + ".tmp"));

  // A full disk: the old file stays whole and no temporary file is left.
  Status full = [&] {
    FileSizeLimit limit(1024);
    return writeAtomically(path, std::string(4096, 'x'));
  }();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message, "write " + path + ".tmp: file too large");
  EXPECT_EQ(readFile(path), "new");
  EXPECT_FALSE(fileExists(path + ".tmp"));

  // A folder where the file should go is never replaced; as in the helper, it reads "file exists".
  const std::string taken = dir / "taken";
  ASSERT_TRUE(std::filesystem::create_directory(taken));
  Status blocked = writeAtomically(taken, "{}");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message, "rename " + taken + ".tmp " + taken + ": file exists");
  EXPECT_FALSE(fileExists(taken + ".tmp"));
}

TEST(MakeFolders, CreatesMissingFoldersPrivately) {
  TempDir dir;
  const mode_t oldMask = ::umask(0);
  Result<bool> made = makeFolders(dir / "a/b/c", 0700);
  ::umask(oldMask);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_TRUE(made.value());
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(sub);
    struct stat st {};
    ASSERT_EQ(::stat((dir / sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  Result<bool> again = makeFolders(dir / "a/b/c", 0700);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value());  // there already
  writeFile(dir / "file", "x");
  Result<bool> blocked = makeFolders(dir / "file/sub", 0700);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message, "mkdir " + (dir / "file") + ": not a directory");
}

}  // namespace
}  // namespace pb::kit
