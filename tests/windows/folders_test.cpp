/*
 * Makes and lists real folders under a temporary one and compares what Windows then holds with
 * what makeFolders, makePrivateFolder, listFolder and listFolderAt report. What was made is read
 * back through the Windows API and not through the calls under test: attributes tell that a folder
 * is there, and its access list tells who may enter. Failures must name the operation in Unix
 * terms (mkdir, mkdtemp, open), the path and the system's reason.
 */
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <pagebridge/base/folders.h>

#include <algorithm>
#include <string>
#include <vector>

#include "windows/windows_support.h"

namespace pb {
namespace {

using testing::TempDir;
using testing::wideOf;

bool isFolder(const std::string& path) {
  const DWORD a = GetFileAttributesW(wideOf(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the folder bit too, so without the first check a
  // missing path would count as a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(WindowsFolders, MakeFoldersCreatesOrReports) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // regular files made first
    std::vector<const char*> dirs;   // folders made first
    const char* path;
    const char* wantElement;  // nullptr for success; else the element named in the error
  } cases[] = {
      {"missing shared folder made with renders", {}, {}, "ipc\\renders", nullptr},
      {"several missing levels, either separator", {}, {}, "a/b\\c/renders", nullptr},
      {"existing folder is fine", {}, {"ipc"}, "ipc", nullptr},
      {"double and trailing separators", {}, {}, "a\\\\b/", nullptr},
      {"shared folder is a file", {"ipc"}, {}, "ipc\\renders", "ipc"},
      {"a file higher up", {"a"}, {}, "a\\b\\renders", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row, so that an "ipc" or "a" made by one row is not found by the
    // next.
    TempDir dir;
    for (const char* d : c.dirs) ASSERT_TRUE(CreateDirectoryW(wideOf(dir / d).c_str(), nullptr));
    for (const char* f : c.files) testing::writeFile(dir / f, "x");
    // Has to be taken before the call, since afterwards the folder is there either way. It is true
    // only for the row that makes "ipc" first and then asks for it.
    const bool existed = isFolder(dir / c.path);
    Result<bool> s = makeFolders(dir / c.path, 0755);
    if (c.wantElement == nullptr) {
      ASSERT_TRUE(s.ok()) << s.error().message;
      EXPECT_TRUE(isFolder(dir / c.path));
      EXPECT_EQ(s.value(), !existed) << "true only when this call made the folder";
    } else {
      // The error names the level that is in the way, not the whole path: with a file "a", making
      // "a\b\renders" fails at "a".
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message,
                "mkdir " + dir / c.wantElement + ": " + systemReason(ERROR_ALREADY_EXISTS));
    }
  }
}

// The private folder lets in its owner alone: a protected access list (nothing
// inherited from the parent) with one entry for this user, passed on inside.
// Wine keeps a folder's access as Unix mode bits and reads it back as entries
// for the owner and the system (LocalSystem), which it always lists; an entry
// for anyone else (Everyone, from a folder others may enter) fails.
TEST(WindowsFolders, PrivateFolderLetsOnlyItsOwnerIn) {
  TempDir dir;
  Result<std::string> first = makePrivateFolder(dir.path(), "pagebridge-");
  // The same parent with a separator at its end; the prefix check below expects both results in
  // one form, without a doubled separator.
  Result<std::string> second = makePrivateFolder(dir.path() + "\\", "pagebridge-");
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_NE(first.value(), second.value());
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  // Points into `user`, where GetTokenInformation put the SID behind the struct, so it stays valid
  // after the token is closed but not beyond the buffer.
  const PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  unsigned char systemSid[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof systemSid;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));
  for (const std::string& made : {first.value(), second.value()}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(made.rfind(dir / "pagebridge-", 0), 0u);
    // The name is the prefix and six characters more, in the manner of mkdtemp.
    EXPECT_EQ(made.size(), (dir / "pagebridge-").size() + 6);
    EXPECT_TRUE(isFolder(made));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // GetNamedSecurityInfoW takes a non-const name, hence a string of its own.
    std::wstring name = wideOf(made);
    ASSERT_EQ(GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // A null access list means that everyone has full access, so it must fail here and not pass as
    // a list without strangers.
    ASSERT_NE(dacl, nullptr);
    bool ownerHasAll = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, &ace));
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // Other kinds, such as denials, let no one in and may be laid out differently, so they are
      // passed over before SidStart is read.
      if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      // The SID lies in the entry itself, starting at SidStart and running on past the struct, so
      // the field's address serves as the SID.
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      const bool mine = EqualSid(sid, me);
      EXPECT_TRUE(mine || EqualSid(sid, systemSid)) << "entry " << i << " lets someone else in";
      // Compares the whole mask, since a plain nonzero test would accept an entry that grants
      // reading alone.
      if (mine) ownerHasAll = (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    }
    EXPECT_TRUE(ownerHasAll);
    // `dacl` points into the descriptor, so this one call frees both and has to wait until the
    // loop is done.
    LocalFree(descriptor);
  }
  Result<std::string> refused = makePrivateFolder(dir / "missing", "p-");
  ASSERT_FALSE(refused.ok());
  const std::string& message = refused.error().message;
  // The end of the tried name is not known beforehand, so the message is checked only at its start
  // and at its end.
  EXPECT_EQ(message.rfind("mkdtemp " + dir / "missing\\p-", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(": " + systemReason(ERROR_PATH_NOT_FOUND))) << message;
}

TEST(WindowsFolders, ListsEntriesByTheirOwnType) {
  TempDir dir;
  testing::writeFile(dir / "state.json", "{}");
  // Letters of two UTF-8 bytes and an emoji of four, which UTF-16 holds as a surrogate pair, so
  // the name must survive the conversion both ways.
  testing::writeFile(dir / "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80.png", "x");
  ASSERT_TRUE(CreateDirectoryW(wideOf(dir / "renders").c_str(), nullptr));
  // Wine makes no links (CreateSymbolicLinkW answers TRUE and makes nothing).
  const bool linked = CreateSymbolicLinkW(wideOf(dir / "link").c_str(), wideOf(dir / "renders").c_str(),
                                          SYMBOLIC_LINK_FLAG_DIRECTORY) &&
                      testing::exists(dir / "link");
  std::vector<std::pair<std::string, bool>> want = {
      {"renders", true}, {"state.json", false}, {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80.png", false}};
  if (linked) want.push_back({"link", false});  // a link to a folder is no folder
  std::sort(want.begin(), want.end());
  // A listing has no order to rely on, so both sides are sorted before they are compared.
  const auto sorted = [](const std::vector<FolderEntry>& entries) {
    std::vector<std::pair<std::string, bool>> out;
    for (const FolderEntry& e : entries) out.push_back({e.name, e.folder});
    std::sort(out.begin(), out.end());
    return out;
  };
  Result<std::vector<FolderEntry>> listed = listFolder(dir.path());
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(sorted(listed.value()), want);

  // Through an open folder, read from its start each time.
  HANDLE h = CreateFileW(wideOf(dir.path()).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The descriptor takes the handle over: _close below closes both, and CloseHandle must not be
  // called on `h` as well.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
  ASSERT_GE(fd, 0);
  // An open folder remembers how far its listing has come, so without a restart the second round
  // would miss the entries of the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<std::vector<FolderEntry>> again = listFolderAt(fd, dir.path());
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(sorted(again.value()), want);
  }
  _close(fd);

  Result<std::vector<FolderEntry>> missing = listFolder(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + dir / "none" + ": " + systemReason(ERROR_FILE_NOT_FOUND));
  // A file in the folder's place is told apart from a missing name by its own code,
  // ERROR_DIRECTORY.
  Result<std::vector<FolderEntry>> file = listFolder(dir / "state.json");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message, "open " + dir / "state.json" + ": " + systemReason(ERROR_DIRECTORY));
}

}  // namespace
}  // namespace pb
