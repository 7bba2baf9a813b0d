/*
 * Makes one folder and one file with names beyond ASCII through the base's calls, then looks at
 * them from two sides: through the Windows API under a separately written name, and through the
 * base's own reading, describing and listing.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/atomic_write.h>
#include <pagebridge/base/file_info.h>
#include <pagebridge/base/folders.h>
#include <pagebridge/base/read_file.h>
#include <windows.h>

#include <string>

#include "windows/windows_support.h"

namespace pb {
namespace {

// Names beyond ASCII reach the system as the same characters: written,
// read, listed, described, and found by the system's own wide calls under
// the UTF-16 name spelt out here.
TEST(WindowsUnicodePath, NamesRoundTripThroughTheSystem) {
  testing::TempDir dir;
  // "données-日本-😀" and "état.json"
  const std::string folderName =
      "donn\xC3\xA9"
      "es-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80";
  const std::wstring folderWide = L"donn\u00E9es-\u65E5\u672C-\U0001F600";
  // No split is needed here, as "t" is not a hex digit. In folderName the literal is broken before
  // "es", or the escape would take in the "e" as well.
  const std::string fileName = "\xC3\xA9tat.json";
  const std::wstring fileWide = L"\u00E9tat.json";
  const std::string folder = dir / folderName;
  Result<bool> made = makeFolders(folder, 0700);
  ASSERT_TRUE(made.ok()) << made.error().message;
  const std::string file = folder + "\\" + fileName;
  ASSERT_TRUE(writeAtomically(file, "{\"n\":1}").ok());

  // The new names come from the wide literals, not from wideOf, so a conversion that is wrong in
  // both directions cannot hide itself.
  const std::wstring spelt = testing::wideOf(dir.path()) + L"\\" + folderWide + L"\\" + fileWide;
  EXPECT_NE(GetFileAttributesW(spelt.c_str()), INVALID_FILE_ATTRIBUTES) << "not found under its UTF-16 name";
  Result<std::string> read = readWholeFile(file);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read.value(), "{\"n\":1}");
  Result<FileInfo> info = fileInfo(file);
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info.value().size, 7);
  Result<std::vector<FolderEntry>> listed = listFolder(dir.path());
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // A single entry also shows that the name was not stored a second time in another form.
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].name, folderName);
  Result<std::vector<FolderEntry>> inner = listFolder(folder);
  ASSERT_TRUE(inner.ok()) << inner.error().message;
  ASSERT_EQ(inner.value().size(), 1u);
  EXPECT_EQ(inner.value()[0].name, fileName);
}

}  // namespace
}  // namespace pb
