/*
 * Checks reading files through real files in a temporary folder, comparing both the bytes returned
 * and the exact error text. One limit cuts the result short, while a separate ceiling turns a
 * larger file into an error. The last test takes opening, reading and closing as separate steps,
 * to see what other handles may do to the file in between.
 */
#include <gtest/gtest.h>
#include <io.h>
#include <pagebridge/base/read_file.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "windows/windows_support.h"

namespace pb {
namespace {

using testing::TempDir;
using testing::wideOf;
using testing::writeFile;

TEST(WindowsReadFile, ReadsRegularFilesWhole) {
  TempDir dir;
  // The strings with a NUL byte are given their length, 5, since a plain literal would end after
  // "a". A limit below the size is no error: limit 4 on ten bytes gives "0123", and limit 0 gives
  // an empty string.
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
    std::string want;
  } cases[] = {
      {"empty", "", kNoReadLimit, ""},
      {"small", "{\"a\":1}", kNoReadLimit, "{\"a\":1}"},
      {"NUL, CR and LF bytes kept as they are", std::string("a\0b\r\n", 5), kNoReadLimit,
       std::string("a\0b\r\n", 5)},
      {"larger than any first guess", std::string(1 << 20, 'x'), kNoReadLimit, std::string(1 << 20, 'x')},
      {"cut at the limit", "0123456789", 4, "0123"},
      {"limit of the exact size", "0123456789", 10, "0123456789"},
      {"limit zero", "0123456789", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "f", c.bytes);
    Result<std::string> got = readWholeFile(dir / "f", c.limit);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value(), c.want);
  }
}

TEST(WindowsReadFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  // The first word of the message tells how far the call got: "open" when the name could not be
  // opened, "read" when it opened but is a folder or a device. The path follows as the caller gave
  // it, even when it is not UTF-8.
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"missing", dir / "none", "open " + dir / "none" + ": " + systemReason(ERROR_FILE_NOT_FOUND)},
      {"missing folder", dir / "gone\\f",
       "open " + dir / "gone\\f" + ": " + systemReason(ERROR_PATH_NOT_FOUND)},
      {"folder", dir.path(), "read " + dir.path() + ": " + systemReason(336)},
      // A device has no end to read to.
      {"device", "NUL", "read NUL: " + systemReason(ERROR_INVALID_PARAMETER)},
      {"name that is not UTF-8", dir / "\xFF",
       "open " + dir / "\xFF" + ": " + systemReason(ERROR_INVALID_NAME)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = readWholeFile(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(WindowsReadFile, RefusesFilesPastTheCeiling) {
  TempDir dir;
  writeFile(dir / "f", "0123456789");
  // One below, exactly at and one above the file's 10 bytes: the ceiling itself is still allowed.
  // At 9 nothing is cut, the whole read fails, and the code is errno's EFBIG rather than a Windows
  // error.
  for (size_t maxBytes : {size_t{9}, size_t{10}, size_t{11}}) {
    SCOPED_TRACE(maxBytes);
    Result<std::string> got = readWholeFileAtMost(dir / "f", maxBytes);
    if (maxBytes >= 10) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got.value(), "0123456789");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, "read " + dir / "f" + ": larger than 9 bytes");
      EXPECT_EQ(got.error().code, EFBIG);
    }
  }
}

// The reader stands in no writer's way: while it holds the file, another
// process may open it to write, and delete it; once read, the file is let go.
TEST(WindowsReadFile, SharesTheFileAndHoldsItNoLongerThanTheRead) {
  TempDir dir;
  writeFile(dir / "state.json", "state");
  Result<OpenRegularFile> file = openRegularFile(dir / "state.json");
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file.value().size, 5u);
  // Windows checks sharing both ways, so the writer shares everything too; a refusal can then only
  // come from how the reader opened the file.
  HANDLE writer =
      CreateFileW(wideOf(dir / "state.json").c_str(), GENERIC_WRITE | DELETE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  Result<std::string> first = readToEnd(file.value(), dir / "state.json");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "state");
  // The first read left the position at the end, 5. Moved back to 1, the next read gives the 4
  // bytes "tate", so readToEnd starts at the current position and not at the file's beginning.
  ASSERT_EQ(_lseek(file.value().file.native(), 1, SEEK_SET), 1);  // read again from where it stands
  EXPECT_EQ(readToEnd(file.value(), dir / "state.json").value(), "tate");
  EXPECT_TRUE(DeleteFileW(wideOf(dir / "state.json").c_str())) << GetLastError();
  // The close must come before the name is written again: a deleted file may keep its name taken
  // until its last handle is closed.
  EXPECT_EQ(file.value().file.close(), 0);

  writeFile(dir / "state.json", "new");
  ASSERT_EQ(readWholeFile(dir / "state.json").value(), "new");
  // No handle is left behind: a rename over the file, which any open handle refuses, goes through.
  writeFile(dir / "next", "next");
  EXPECT_TRUE(MoveFileExW(wideOf(dir / "next").c_str(), wideOf(dir / "state.json").c_str(),
                          MOVEFILE_REPLACE_EXISTING))
      << GetLastError();
}

}  // namespace
}  // namespace pb
