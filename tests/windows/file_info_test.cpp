/*
 * Holds fileInfo to what is known of a plain file, a read-only file and a folder made in a
 * temporary folder. Type, mode bits, size and owner are compared with fixed values, and the
 * modification time with the one GetFileAttributesExW gives, turned into Unix nanoseconds. A
 * missing path must give the system's code and a message naming the path.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/file_info.h>
#include <windows.h>

#include <string>

#include "windows/windows_support.h"

namespace pb {
namespace {

using testing::TempDir;
using testing::wideOf;

TEST(WindowsFileInfo, TellsWhatAPathNames) {
  TempDir dir;
  testing::writeFile(dir / "file", "12345");
  testing::writeFile(dir / "read-only", "1");
  ASSERT_TRUE(SetFileAttributesW(wideOf(dir / "read-only").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateDirectoryW(wideOf(dir / "folder").c_str(), nullptr));
  struct Case {
    const char* name;
    bool folder;
    bool regular;
    // Unix mode bits: the read-only attribute takes the write bits away, so 0666 becomes 0444.
    unsigned permissions;
    // -1 leaves the size unchecked, as for the folder.
    int64_t size;
  } cases[] = {
      {"file", false, true, 0666, 5},
      {"read-only", false, true, 0444, 1},
      {"folder", true, false, 0777, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FileInfo> info = fileInfo(dir / c.name);
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info.value().folder, c.folder);
    EXPECT_EQ(info.value().regular, c.regular);
    EXPECT_EQ(info.value().permissions, c.permissions);
    if (c.size >= 0) {
      EXPECT_EQ(info.value().size, c.size);
    }
    EXPECT_TRUE(info.value().ownedByThisUser);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(wideOf(dir / c.name).c_str(), GetFileExInfoStandard, &data));
    // The high half is widened to 64 bits before the shift, as a 32-bit value cannot be shifted by
    // 32.
    const int64_t ticks = static_cast<int64_t>((uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                               data.ftLastWriteTime.dwLowDateTime);
    // 1601 to 1970 in 100 ns ticks: 369 years with their 89 leap days.
    EXPECT_EQ(info.value().modifiedNanos, (ticks - int64_t{134774} * 86400 * 10000000) * 100);
  }
  // Windows refuses to delete a file that has the read-only attribute, so it is taken off again.
  SetFileAttributesW(wideOf(dir / "read-only").c_str(), FILE_ATTRIBUTE_NORMAL);
  Result<FileInfo> missing = fileInfo(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "stat " + dir / "none" + ": " + systemReason(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace pb
