/*
 * Checks the sentence sharedFolderExposure returns for a folder: empty when the effective user
 * owns it and neither group nor others may write, otherwise one naming its path, owner and mode.
 * Each case that runs makes a real folder in its own temporary directory, sets the owner, then the
 * mode, and compares the whole text.
 */
#include "exchange/folder_exposure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/helper_process.h"

namespace pb {
namespace {

// Real folders given each owner and mode; another user's folders need root.
TEST(FolderExposure, NamesAFolderOthersMayWriteOrOwn) {
  const std::string self = std::to_string(::geteuid());
  struct Case {
    const char* name;
    bool ours;
    mode_t mode;
    std::string want;  // the text in brackets; "" when the folder is ours alone
  } cases[] = {
      {"private", true, 0700, ""},
      {"readable by all", true, 0755, ""},
      {"writable by all", true, 0777, "owner " + self + ", mode 0777"},
      {"writable by all, sticky", true, 01777, "owner " + self + ", mode 01777"},
      {"writable by the group", true, 02770, "owner " + self + ", mode 02770"},
      {"writable by others alone", true, 0702, "owner " + self + ", mode 0702"},
      {"another user's", false, 0700, "owner 65534, mode 0700"},
      {"no bits at all, another user's", false, 0, "owner 65534, mode 0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.ours && ::geteuid() != 0) continue;  // only root gives a folder away
    pb::testing::TempDir dir;
    const std::string folder = dir / "shared";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    if (!c.ours) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    // Comes last because the umask trims the mode given to mkdir and a change of owner may clear
    // the set-ID bits. With umask 022, mkdir alone would turn 0777 into 0755, which is no
    // exposure.
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const std::string want =
        c.want.empty() ? "" : "shared folder " + folder + " is open to other users (" + c.want + ")";
    EXPECT_EQ(sharedFolderExposure(folder), want);
  }
}

TEST(FolderExposure, SaysNothingOfAFolderItCannotExamine) {
  pb::testing::TempDir dir;
  // A folder that cannot be examined gives the same empty text as a private one, so the result
  // alone does not tell them apart.
  EXPECT_EQ(sharedFolderExposure(dir / "none"), "");
}

}  // namespace
}  // namespace pb
