/*
 * Checks file handles on real files: who closes them, what sharing they are opened with, how names
 * resolve from an open folder, how positional reads behave and what metadata an open file gives.
 * Whether a handle is still open is seen from outside, by trying a rename over its file. The
 * native handle is a C runtime descriptor, which is why _lseek can set and read its offset here.
 */
#include <io.h>
#include <pagebridge/base/file.h>
#include <pagebridge/base/folders.h>

#include <algorithm>
#include <string>

#include "windows/windows_support.h"

namespace pb {
namespace {

using testing::TempDir;
using testing::wideOf;
using testing::writeFile;

// A rename over `path`, which any handle still open on it refuses.
bool replaceable(const TempDir& dir, const std::string& path) {
  // The source is written anew on each call, since a rename that worked has moved the last one
  // away. After such a call `path` holds "next".
  writeFile(dir / "next", "next");
  return MoveFileExW(wideOf(dir / "next").c_str(), wideOf(path).c_str(), MOVEFILE_REPLACE_EXISTING);
}

// The handle is closed once, by the owner or by the one it was released to.
TEST(WindowsFile, ClosesWhatItHoldsOnce) {
  TempDir dir;
  writeFile(dir / "a", "a");
  {
    // The inner scope ends the File's life before the next rename is tried.
    Result<File> file = openForReading(dir / "a");
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_TRUE(file.value().valid());
    EXPECT_FALSE(replaceable(dir, dir / "a")) << "held open";
  }
  EXPECT_TRUE(replaceable(dir, dir / "a")) << "closed as the handle went";

  Result<File> file = openForReading(dir / "a");
  ASSERT_TRUE(file.ok());
  // From here the caller owns the descriptor and has to close it with closeNativeFile; the File is
  // left empty, and its close() does nothing and returns 0.
  const NativeFile native = file.value().release();
  EXPECT_FALSE(file.value().valid());
  EXPECT_EQ(file.value().close(), 0) << "nothing left to close";
  EXPECT_FALSE(replaceable(dir, dir / "a")) << "released, not closed";
  EXPECT_EQ(closeNativeFile(native), 0);
  EXPECT_TRUE(replaceable(dir, dir / "a"));
}

// Opened with read, write and delete sharing: no writer is refused for it;
// a folder opens too, and a missing name gives the system's error.
TEST(WindowsOpenForReading, SharesTheFileAndOpensFolders) {
  TempDir dir;
  writeFile(dir / "state.json", "state");
  Result<File> file = openForReading(dir / "state.json");
  ASSERT_TRUE(file.ok()) << file.error().message;
  // Sharing has to agree both ways while the first handle is open: the writer must allow the
  // reader, and the reader must allow writing and deleting, or CreateFileW fails with a sharing
  // violation.
  HANDLE writer =
      CreateFileW(wideOf(dir / "state.json").c_str(), GENERIC_WRITE | DELETE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE) << GetLastError();
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);

  Result<File> folder = openForReading(dir.path());
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  // Asks the open handle, not the path, so this also shows that the descriptor is usable.
  Result<FileInfo> info = fileInfoOf(folder.value().native());
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info.value().folder);

  Result<File> missing = openForReading(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing.error().message, "open " + (dir / "missing") + ": " + systemReason(ERROR_FILE_NOT_FOUND));
}

// A name is resolved from the open folder, whatever path the folder has now.
TEST(WindowsOpenForReadingAt, ResolvesFromTheOpenFolder) {
  TempDir dir;
  ASSERT_TRUE(makeFolders(dir / "sub", 0700).ok());
  writeFile(dir / "sub\\state.json", "state");
  ASSERT_TRUE(makeFolders(dir / "sub\\inner", 0700).ok());
  writeFile(dir / "sub\\inner\\deep", "deep");
  Result<File> folder = openForReading(dir / "sub");
  ASSERT_TRUE(folder.ok());
  // The rename takes the old path away, so only the open handle still leads to the folder. It
  // needs the delete sharing of openForReading, and no file inside may be open.
  ASSERT_TRUE(MoveFileExW(wideOf(dir / "sub").c_str(), wideOf(dir / "moved").c_str(), 0)) << GetLastError();
  // The last row names a file that does exist by way of the parent, so its failure shows that ".."
  // is not followed out of the folder.
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: not opened
  } cases[] = {{"state.json", "state"},
               {"inner/deep", "deep"},
               {"inner\\deep", "deep"},
               {"missing", nullptr},
               {"..\\moved\\state.json", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<File> file = openForReadingAt(folder.value().native(), c.name);
    ASSERT_EQ(file.ok(), c.bytes != nullptr) << (file ? "" : file.error().message);
    if (!file) {
      // The message carries the name as it was given, not a whole path. Only its start is
      // compared, so the reason may differ between the failing rows.
      EXPECT_EQ(file.error().message.rfind(std::string("open ") + c.name + ": ", 0), 0u)
          << file.error().message;
      continue;
    }
    char buf[16] = {};
    // The count that readFullyAt returns cuts the string to the bytes read, so a short file fills
    // only part of the buffer.
    EXPECT_EQ(std::string(buf, readFullyAt(file.value().native(), 0, buf, sizeof buf)), c.bytes);
  }
}

// Positional reads leave the offset where it stands, and end at the file's end.
TEST(WindowsReadAt, ReadsAtAPositionWithoutMovingTheOffset) {
  TempDir dir;
  writeFile(dir / "f", "0123456789");
  Result<File> file = openForReading(dir / "f");
  ASSERT_TRUE(file.ok());
  const NativeFile fd = file.value().native();
  // Puts the offset at 2, where none of the reads below starts or ends, so a read that moved it
  // would show.
  ASSERT_EQ(_lseek(fd, 2, SEEK_SET), 2);
  char buf[8] = {};
  Result<size_t> n = readAt(fd, 5, buf, 3);
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(std::string(buf, n.value()), "567");
  EXPECT_EQ(_lseek(fd, 0, SEEK_CUR), 2) << "the offset stays";
  // Asks for 8 bytes at position 8 of a 10-byte file, so two are left to read.
  n = readAt(fd, 8, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, n.value()), "89") << "short at the end";
  // A read at or past the end is a success with 0 bytes, not an error.
  n = readAt(fd, 10, buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(n.value(), 0u) << "nothing at the end";
  n = readAt(fd, 100, buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(n.value(), 0u) << "nothing past the end";
  EXPECT_EQ(readFullyAt(fd, 1, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "1234");
  EXPECT_EQ(_lseek(fd, 0, SEEK_CUR), 2);
}

// The open file's metadata is the path's: the same file, size and times.
TEST(WindowsFileInfoOf, DescribesTheOpenFile) {
  TempDir dir;
  writeFile(dir / "f", "12345");
  Result<File> file = openForReading(dir / "f");
  ASSERT_TRUE(file.ok());
  Result<FileInfo> open = fileInfoOf(file.value().native());
  Result<FileInfo> named = fileInfo(dir / "f");
  ASSERT_TRUE(open.ok() && named.ok());
  EXPECT_TRUE(open.value().regular);
  EXPECT_FALSE(open.value().folder);
  EXPECT_EQ(open.value().size, 5);
  EXPECT_TRUE(open.value().ownedByThisUser);
  EXPECT_EQ(open.value().owner, thisUser());
  // One side was read through the handle and the other by path; a file id tells files apart only
  // together with its device.
  EXPECT_EQ(open.value().fileId, named.value().fileId);
  EXPECT_EQ(open.value().device, named.value().device);
  // Zeros on both sides would pass the comparison above, so the id must be set as well.
  EXPECT_NE(open.value().fileId, 0u);
  EXPECT_EQ(open.value().modifiedNanos, named.value().modifiedNanos);
  // The division drops the fraction: 1,700,000,000,900,000,000 ns gives 1,700,000,000 s.
  EXPECT_EQ(open.value().modifiedSeconds, open.value().modifiedNanos / 1000000000);
  // Within a day of now: the epoch is the Unix one, not the system's 1601.
  EXPECT_LT(std::abs(open.value().modifiedSeconds - static_cast<int64_t>(time(nullptr))), 86400);

  // The same five bytes as in "f", so size and content cannot tell the two files apart.
  writeFile(dir / "g", "12345");
  Result<FileInfo> other = fileInfo(dir / "g");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other.value().fileId, open.value().fileId) << "another file";

  // With no path to name, the message goes from "stat: " straight to the reason.
  Result<FileInfo> closed = fileInfoOf(kNoFile);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message.rfind("stat: ", 0), 0u);
}

// Both checks accept folders as well as files, and a missing path gives plain false.
TEST(WindowsPathChecks, ExistsAndMayRead) {
  TempDir dir;
  writeFile(dir / "f", "x");
  EXPECT_TRUE(pathExists(dir / "f"));
  EXPECT_TRUE(pathExists(dir.path()));
  EXPECT_FALSE(pathExists(dir / "missing"));
  EXPECT_TRUE(mayRead(dir / "f"));
  EXPECT_TRUE(mayRead(dir.path()));
  EXPECT_FALSE(mayRead(dir / "missing"));
}

}  // namespace
}  // namespace pb
