#include "exchange/folder_exposure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/helper_process.h"

namespace pb {
namespace {

TEST(FolderExposure, NamesAFolderOthersMayWriteOrOwn) {
  constexpr uid_t self = 1000;
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    const char* want;  // "" when the folder is ours alone
  } cases[] = {
      {"private", self, S_IFDIR | 0700, ""},
      {"readable by all", self, S_IFDIR | 0755, ""},
      {"writable by all", self, S_IFDIR | 0777,
       "shared folder /x is open to other users (owner 1000, mode 0777)"},
      {"writable by all, sticky", self, S_IFDIR | 01777,
       "shared folder /x is open to other users (owner 1000, mode 01777)"},
      {"writable by the group", self, S_IFDIR | 02770,
       "shared folder /x is open to other users (owner 1000, mode 02770)"},
      {"writable by others alone", self, S_IFDIR | 0702,
       "shared folder /x is open to other users (owner 1000, mode 0702)"},
      {"another user's", 0, S_IFDIR | 0700, "shared folder /x is open to other users (owner 0, mode 0700)"},
      {"no bits at all, another user's", 7, S_IFDIR,
       "shared folder /x is open to other users (owner 7, mode 0000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(folderExposure("/x", c.owner, c.mode, self), c.want);
  }
}

TEST(FolderExposure, LooksAtTheFolderItself) {
  pb::testing::TempDir dir;
  EXPECT_EQ(sharedFolderExposure(dir.path()), "");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EQ(sharedFolderExposure(dir.path()), "shared folder " + dir.path() +
                                                  " is open to other users (owner " +
                                                  std::to_string(::geteuid()) + ", mode 0777)");
  EXPECT_EQ(sharedFolderExposure(dir / "none"), "");
}

}  // namespace
}  // namespace pb
