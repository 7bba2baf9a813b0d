/*
 * Checks the file readers against real files in a temporary folder and against kernel files under
 * /proc. One reader cuts its result at a limit, while its sibling treats the same number as a
 * ceiling and fails above it. Both take a path; the lower layer splits this into opening, which
 * also records the file's size and identity, and reading from the open descriptor. Failures are
 * compared by their full message, and in places by errno code, so the wording is part of what is
 * fixed here.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/read_file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "support/helper_process.h"

namespace pb {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(ReadWholeFile, ReadsRegularFilesWhole) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    // A cut is a success: with limit 4 the ten digits give 0123 and no error, and limit 0 gives an
    // empty string.
    size_t limit;
    std::string want;
  } cases[] = {
      {"empty", "", kNoReadLimit, ""},
      {"small", "{\"a\":1}", kNoReadLimit, "{\"a\":1}"},
      {"NUL bytes kept", std::string("a\0b", 3), kNoReadLimit, std::string("a\0b", 3)},
      {"larger than any first guess", std::string(1 << 20, 'x'), kNoReadLimit, std::string(1 << 20, 'x')},
      {"cut at the limit", "0123456789", 4, "0123"},
      {"limit of the exact size", "0123456789", 10, "0123456789"},
      {"limit above the size", "0123456789", 11, "0123456789"},
      {"limit zero", "0123456789", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name is written again for each case, so a longer text from the case before must not
    // survive the write.
    writeFile(dir / "f", c.bytes);
    Result<std::string> got = readWholeFile(dir / "f", c.limit);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value(), c.want);
  }
}

// A file whose reported size is 0 hands out its bytes all the same.
TEST(ReadWholeFile, ReadsFilesThatReportNoSize) {
  Result<std::string> got = readWholeFile("/proc/self/status");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_NE(got.value().find("Pid:"), std::string::npos);
  // A kernel setting hands out its whole text to the first read and nothing after.
  Result<std::string> setting = readWholeFile("/proc/sys/kernel/pid_max");
  ASSERT_TRUE(setting.ok()) << setting.error().message;
  // A second, independent reader gives the expected text, since the value differs between
  // machines.
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(setting.value(), whole);
  // Two empty strings would also be equal, so the length shows that there was text to compare.
  EXPECT_GT(whole.size(), 2u);
}

TEST(ReadWholeFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  // Nothing opens the other end of this FIFO, so an open that waited for a writer would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"missing", dir / "none", "open " + dir / "none" + ": no such file or directory"},
      {"folder", dir.path(), "read " + dir.path() + ": is a directory"},
      // Opening must not wait for a writer.
      {"FIFO", dir / "fifo", "read " + dir / "fifo" + ": invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = readWholeFile(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.message);
  }
}

// Past the ceiling the read fails rather than hand over a part of the file.
TEST(ReadWholeFileAtMost, RefusesFilesPastTheCeiling) {
  TempDir dir;
  writeFile(dir / "f", "0123456789");
  struct Case {
    size_t maxBytes;
    bool fits;
  } cases[] = {{9, false}, {10, true}, {11, true}, {0, false}, {kNoReadLimit, true}};
  // The ceiling is inclusive: the file has 10 bytes, so 9 refuses it and 10 lets it through whole.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxBytes);
    Result<std::string> got = readWholeFileAtMost(dir / "f", c.maxBytes);
    if (c.fits) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got.value(), "0123456789");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message,
                "read " + dir / "f" + ": larger than " + std::to_string(c.maxBytes) + " bytes");
      EXPECT_EQ(got.error().code, EFBIG);
    }
  }
  // A file that can't be opened keeps its own error and is not reported as too large.
  Result<std::string> missing = readWholeFileAtMost(dir / "none", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + dir / "none" + ": no such file or directory");
  EXPECT_EQ(missing.error().code, ENOENT);
}

// The descriptor stays the caller's: it can be read again from the start.
TEST(ReadToEnd, LeavesTheDescriptorOpen) {
  TempDir dir;
  writeFile(dir / "f", "state");
  Result<OpenRegularFile> file = openRegularFile(dir / "f");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value().size, 5u);
  Result<std::string> first = readToEnd(file.value(), dir / "f");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "state");
  // The first read left the offset at the end. Moving it to 1 and getting "tate" shows that
  // reading starts at the current offset and accepts fewer bytes than the recorded size of 5.
  ASSERT_EQ(::lseek(file.value().file.native(), 1, SEEK_SET), 1);
  Result<std::string> rest = readToEnd(file.value(), dir / "f");
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value(), "tate");
  // Closing succeeds just once per descriptor, so 0 here proves that neither read closed it.
  EXPECT_EQ(file.value().file.close(), 0);
}

// What the file was when opened comes with it, for those who tell versions apart.
TEST(OpenRegularFile, DescribesTheFileAsOpened) {
  TempDir dir;
  writeFile(dir / "f", "state");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  Result<OpenRegularFile> file = openRegularFile(dir / "f");
  ASSERT_TRUE(file.ok()) << file.error().message;
  const FileInfo& info = file.value().info;
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(info.device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(info.fileId, static_cast<uint64_t>(st.st_ino));
  // Seconds are widened to 64 bits before the multiplication, as the nanosecond count would not
  // fit in 32.
  EXPECT_EQ(info.modifiedNanos, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace pb
