// Whether a folder on Windows is private to this user: its owner and access
// list, as the plugin kit checks an existing shared folder.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on
#include <gtest/gtest.h>
#include <pagebridge/base/folder_privacy.h>
#include <pagebridge/base/folders.h>

#include <string>
#include <vector>

#include "windows/security.h"
#include "windows/windows_support.h"

namespace pb {
namespace {

std::string mySidText() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char user[256];
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  char* text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text));
  std::string out = text;
  LocalFree(text);
  return out;
}

// A security descriptor written `sddl`, freed when it goes.
class Descriptor {
 public:
  explicit Descriptor(const std::string& sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(testing::wideOf(sddl).c_str(),
                                                                     SDDL_REVISION_1, &d_, nullptr))
        << sddl;
  }
  ~Descriptor() { LocalFree(d_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PSID owner() const {
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(d_, &sid, &defaulted);
    return sid;
  }
  PACL list() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(d_, &present, &acl, &defaulted);
    return present ? acl : nullptr;
  }
  PSECURITY_DESCRIPTOR get() const { return d_; }

 private:
  PSECURITY_DESCRIPTOR d_ = nullptr;
};

// Windows keeps the access list a folder is given; Wine keeps only what the
// Unix mode bits hold, so the judgement of owners and lists is tested here on
// descriptors in memory.
TEST(WindowsFolderPrivacy, TellsWhoElseMayWriteIntoAFolder) {
  const std::string me = mySidText();
  const std::string mine = "O:" + me + "D:P(A;OICI;FA;;;" + me + ")";
  struct Case {
    std::string name;
    std::string sddl;
    bool isPrivate;
    std::string how;
  } cases[] = {
      {"this user alone", mine, true, "owner " + me},
      {"the system and the administrators beside", mine + "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true,
       "owner " + me},
      {"others may read", mine + "(A;OICI;FR;;;WD)", true, "owner " + me},
      {"others are denied", mine + "(D;OICI;FA;;;WD)", true, "owner " + me},
      {"others may add files", mine + "(A;;0x2;;;WD)", false, "owner " + me + ", writable by S-1-1-0"},
      {"others may add folders", mine + "(A;;0x4;;;AU)", false, "owner " + me + ", writable by S-1-5-11"},
      {"others may remove entries", mine + "(A;;0x40;;;BU)", false,
       "owner " + me + ", writable by S-1-5-32-545"},
      {"others may change the list", mine + "(A;;WD;;;WD)", false, "owner " + me + ", writable by S-1-1-0"},
      {"others may write what is made inside", mine + "(A;OICIIO;FA;;;WD)", false,
       "owner " + me + ", writable by S-1-1-0"},
      {"no access list", "O:" + me, false, "owner " + me + ", no access list"},
      {"another owner", "O:S-1-5-21-1-2-3-4242D:P(A;OICI;FA;;;" + me + ")", false,
       "owner S-1-5-21-1-2-3-4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Descriptor d(c.sddl);
    const FolderPrivacy privacy = windows::privacyOf(d.owner(), d.list());
    EXPECT_EQ(privacy.privateToThisUser, c.isPrivate);
    EXPECT_EQ(privacy.how, c.how);
  }
}

// Makes the folder `path` with the access list written `sddl`, set after it
// is made (Wine then changes the folder's mode bits to match).
void makeWith(const std::string& path, const std::string& sddl) {
  ASSERT_TRUE(CreateDirectoryW(testing::wideOf(path).c_str(), nullptr));
  const Descriptor d(sddl);
  std::wstring name = testing::wideOf(path);
  ASSERT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, d.list(), nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

// Real folders, in the forms Wine keeps too.
TEST(WindowsFolderPrivacy, ReadsTheFoldersOwnerAndAccessList) {
  testing::TempDir dir;
  const std::string me = mySidText();
  makeWith(dir / "open", "D:P(A;OICI;FA;;;" + me + ")(A;OICI;FA;;;WD)");
  makeWith(dir / "readable", "D:P(A;OICI;FA;;;" + me + ")(A;OICI;FR;;;WD)");
  struct Case {
    std::string path;
    bool isPrivate;
    std::string how;
  } cases[] = {{dir.path(), true, "owner " + me},
               {dir / "readable", true, "owner " + me},
               {dir / "open", false, "owner " + me + ", writable by S-1-1-0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<FolderPrivacy> privacy = folderPrivacy(c.path);
    ASSERT_TRUE(privacy.ok()) << privacy.error().message;
    EXPECT_EQ(privacy.value().privateToThisUser, c.isPrivate);
    EXPECT_EQ(privacy.value().how, c.how);
  }
}

// The SIDs that the access list of `path` names beside this user and the system.
std::vector<std::string> othersLetIn(const std::string& path) {
  std::wstring name = testing::wideOf(path);
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &list, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::string> others;
  const std::string me = mySidText();
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(list, i, &ace)) continue;
    const std::string sid = windows::sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (sid != me && sid != "S-1-5-18") others.push_back(sid);
  }
  LocalFree(descriptor);
  return others;
}

// The kit's folders: a private one, and those made for the owner alone with
// their missing parents, even inside a folder that lets others in.
TEST(WindowsFolderPrivacy, FoldersMadeForTheOwnerAloneLetInNoOneElse) {
  testing::TempDir dir;
  Result<std::string> made = makePrivateFolder(dir.path(), "pagebridge-");
  ASSERT_TRUE(made.ok()) << made.error().message;
  Result<bool> nested = makeFolders(made.value() + "\\a\\b", 0700);
  ASSERT_TRUE(nested.ok()) << nested.error().message;
  EXPECT_TRUE(nested.value());
  const std::string open = dir / "open";
  makeWith(open, "D:P(A;OICI;FA;;;" + mySidText() + ")(A;OICI;FA;;;WD)");
  ASSERT_TRUE(makeFolders(open + "\\x\\y", 0700).ok());
  ASSERT_TRUE(makeFolders(open + "\\inherits", 0755).ok());
  struct Case {
    std::string path;
    bool ownerOnly;
  } cases[] = {{made.value(), true}, {made.value() + "\\a", true}, {made.value() + "\\a\\b", true},
               {open + "\\x", true}, {open + "\\x\\y", true},      {open + "\\inherits", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(othersLetIn(c.path).empty(), c.ownerOnly);
    if (!c.ownerOnly) continue;
    Result<FolderPrivacy> privacy = folderPrivacy(c.path);
    ASSERT_TRUE(privacy.ok()) << privacy.error().message;
    EXPECT_TRUE(privacy.value().privateToThisUser) << privacy.value().how;
  }
}

TEST(WindowsFolderPrivacy, AMissingFolderIsAnError) {
  testing::TempDir dir;
  Result<FolderPrivacy> privacy = folderPrivacy(dir / "missing");
  ASSERT_FALSE(privacy.ok());
  EXPECT_EQ(privacy.error().message, "stat " + dir / "missing" + ": " + systemReason(privacy.error().code));
  EXPECT_EQ(privacy.error().code, ERROR_FILE_NOT_FOUND);
}

TEST(WindowsFolderPrivacy, PrivateFoldersGoUnderLocalAppData) {
  wchar_t value[MAX_PATH + 1];
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value, MAX_PATH + 1);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(privateFoldersParent(), utf8FromUtf16(std::u16string(value, value + n)));
}

}  // namespace
}  // namespace pb
