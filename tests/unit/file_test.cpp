/*
 * Checks the owning File handle and the functions that open, read and describe files, on real
 * files in temporary folders. Descriptors are inspected with direct system calls, so the results
 * do not rest on the wrapper's own word. Several checks depend on the order of steps: a
 * descriptor's number is noted before its owner is moved, the offset is set before the positioned
 * reads, and a file is renamed between opening and describing it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pagebridge/base/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "support/helper_process.h"

namespace pb {
namespace {

using testing::TempDir;
using testing::writeFile;

// F_GETFD fails with EBADF on a closed descriptor. The system hands out freed numbers again, so
// the answer holds only while nothing has been opened since the close.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(File, ClosesWhatItHoldsOnce) {
  TempDir dir;
  writeFile(dir / "f", "x");
  int a = -1;
  int b = -1;
  {
    File first(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    // Kept as a plain number to follow the descriptor through two moves and past the end of the
    // block.
    a = first.native();
    ASSERT_TRUE(first.valid());
    File second(std::move(first));
    // A moved-from File must hold nothing, or two owners would close the same number.
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.native(), a);
    File third(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    b = third.native();
    third = std::move(second);  // closes what `third` held
    EXPECT_FALSE(isOpen(b));
    EXPECT_TRUE(isOpen(a));
    EXPECT_EQ(third.native(), a);
  }
  // The block ended with `third` as the last owner, whose destructor closed the descriptor.
  EXPECT_FALSE(isOpen(a));

  File kept(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  // After release the caller owns the descriptor: `kept` is empty, closing it is a successful
  // no-op, and the file stays open until closeNativeFile.
  const int released = kept.release();
  EXPECT_FALSE(kept.valid());
  EXPECT_EQ(kept.close(), 0);
  EXPECT_TRUE(isOpen(released));
  EXPECT_EQ(closeNativeFile(released), 0);
  // The result is the error number itself, with 0 for success, so a second close reports EBADF.
  EXPECT_EQ(closeNativeFile(released), EBADF);
}

TEST(OpenForReading, OpensWithoutBlockingOrInheriting) {
  TempDir dir;
  writeFile(dir / "f", "hello");
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  writeFile(dir / "d/g", "in d");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  Result<File> file = openForReading(dir / "f");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(::fcntl(file.value().native(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // F_GETFL returns the access mode together with the status flags; O_ACCMODE masks out the mode,
  // since O_RDONLY is no bit that could be tested by itself.
  EXPECT_EQ(::fcntl(file.value().native(), F_GETFL) & O_ACCMODE, O_RDONLY);
  // A FIFO without a writer would hold a blocking open forever.
  Result<File> fifo = openForReading(dir / "fifo");
  ASSERT_TRUE(fifo) << fifo.error().message;
  EXPECT_NE(::fcntl(fifo.value().native(), F_GETFL) & O_NONBLOCK, 0);

  Result<File> folder = openForReading(dir / "d");
  ASSERT_TRUE(folder) << folder.error().message;
  // "g" is looked up in the open folder and not in the working directory, so the content "in d"
  // shows which folder was used.
  Result<File> inFolder = openForReadingAt(folder.value().native(), "g");
  ASSERT_TRUE(inFolder) << inFolder.error().message;
  char buf[8];
  Result<size_t> got = readAt(inFolder.value().native(), 0, buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, got.value()), "in d");

  Result<File> missing = openForReading(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir / "none" + ": no such file or directory");
  EXPECT_EQ(missing.error().code, ENOENT);
  Result<File> missingAt = openForReadingAt(folder.value().native(), "none");
  ASSERT_FALSE(missingAt);
  // The message carries the name as it was passed, without the folder.
  EXPECT_EQ(missingAt.error().message, "open none: no such file or directory");
}

TEST(ReadAt, ReadsAtAPositionWithoutMovingTheOffset) {
  TempDir dir;
  writeFile(dir / "f", "0123456789");
  Result<File> file = openForReading(dir / "f");
  ASSERT_TRUE(file);
  const NativeFile fd = file.value().native();
  // Moved off 0 first, so that a read that used or changed the shared offset would be noticed: the
  // first case would give "2345", and the offset checked at the end would no longer be 2.
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  struct Case {
    const char* name;
    int64_t offset;
    size_t count;
    const char* want;
  } cases[] = {
      {"from the start", 0, 4, "0123"}, {"in the middle", 5, 3, "567"}, {"past the end is cut", 8, 5, "89"},
      {"at the end", 10, 4, ""},        {"beyond the end", 20, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[16];
    Result<size_t> got = readAt(fd, c.offset, buf, c.count);
    ASSERT_TRUE(got) << got.error().message;
    // The buffer is not terminated, so the text is cut to the returned count. At offset 8, asking
    // for 5 gives 2 bytes, "89"; at or beyond the end the read succeeds with 0.
    EXPECT_EQ(std::string(buf, got.value()), c.want);
    EXPECT_EQ(readFullyAt(fd, c.offset, buf, c.count), std::string(c.want).size());
  }
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);

  // A folder can be opened for reading, but reading bytes from it fails, which gives a read error
  // without a damaged disk.
  Result<File> folder = openForReading(dir.path());
  ASSERT_TRUE(folder);
  char buf[4];
  Result<size_t> failed = readAt(folder.value().native(), 0, buf, sizeof buf);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EISDIR);
  EXPECT_EQ(failed.error().message, "read: is a directory");
  // readFullyAt returns only a count, so here a failure looks the same as the end of the file.
  EXPECT_EQ(readFullyAt(folder.value().native(), 0, buf, sizeof buf), 0u);
}

TEST(FileInfoOf, DescribesTheOpenFile) {
  TempDir dir;
  writeFile(dir / "f", "12345");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0640), 0);
  Result<File> file = openForReading(dir / "f");
  ASSERT_TRUE(file);
  // The open file, not the name: a file put at the name later changes nothing.
  ASSERT_EQ(::rename((dir / "f").c_str(), (dir / "g").c_str()), 0);
  writeFile(dir / "f", "other file");
  Result<FileInfo> info = fileInfoOf(file.value().native());
  ASSERT_TRUE(info) << info.error().message;
  struct stat st {};
  // The expected values come from "g", the name the opened file has now. The new file at "f" is 10
  // bytes long, so describing it by mistake would also fail the size check.
  ASSERT_EQ(::stat((dir / "g").c_str(), &st), 0);
  const FileInfo& i = info.value();
  EXPECT_TRUE(i.regular);
  EXPECT_FALSE(i.folder);
  EXPECT_EQ(i.size, 5);
  EXPECT_EQ(i.permissions, 0640u);
  EXPECT_EQ(i.owner, static_cast<int64_t>(::geteuid()));
  EXPECT_TRUE(i.ownedByThisUser);
  EXPECT_EQ(i.device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(i.fileId, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(i.modifiedSeconds, static_cast<int64_t>(st.st_mtim.tv_sec));
  EXPECT_EQ(i.modifiedNanos, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  // The change time is read after the rename on both sides, as a rename may update it.
  EXPECT_EQ(i.changedNanos, static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);

  Result<File> folder = openForReading(dir.path());
  ASSERT_TRUE(folder);
  Result<FileInfo> folderInfo = fileInfoOf(folder.value().native());
  ASSERT_TRUE(folderInfo);
  EXPECT_TRUE(folderInfo.value().folder);
  EXPECT_FALSE(folderInfo.value().regular);

  Result<FileInfo> closed = fileInfoOf(kNoFile);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, EBADF);
}

// Whether the file at `path` could be given the modification time `seconds`.
bool setModified(const std::string& path, int64_t seconds) {
  // UTIME_OMIT leaves the access time alone; the second entry is the modification time.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  struct stat st {};
  // Success of the call is not enough, because a file system may store a different time than the
  // one asked for. Reading it back tells whether it was kept.
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && ::stat(path.c_str(), &st) == 0 &&
         st.st_mtim.tv_sec == seconds;
}

// Times a nanosecond count cannot hold keep their seconds; the count stays at its end.
TEST(FileInfoOf, FarTimesKeepTheirSeconds) {
  TempDir dir;
  // Some file systems hold 32-bit times only; memory file systems hold them all.
  const std::string places[] = {dir / "f", "/dev/shm/pb-file-test-" + std::to_string(::getpid())};
  for (const std::string& p : places) writeFile(p, "x");
  // A signed 64-bit count of nanoseconds reaches about 9.22e18. 13569465600 seconds would need
  // 1.36e19 and -11676096000 seconds -1.17e19, so both end at a limit, while -1 second fits as
  // -1000000000.
  struct Case {
    const char* name;
    int64_t seconds;
    int64_t wantNanos;
  } cases[] = {
      {"1969", -1, -1000000000},
      {"year 2400", 13569465600, INT64_MAX},
      {"year 1600", -11676096000, INT64_MIN},
  };
  int checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& p : places) {
      // This place cannot hold the time, so the next one is tried. A case that no place can hold
      // is skipped.
      if (!setModified(p, c.seconds)) continue;
      Result<File> file = openForReading(p);
      ASSERT_TRUE(file);
      Result<FileInfo> info = fileInfoOf(file.value().native());
      ASSERT_TRUE(info);
      EXPECT_EQ(info.value().modifiedSeconds, c.seconds);
      EXPECT_EQ(info.value().modifiedNanos, c.wantNanos);
      ++checked;
      // One place that holds the time is enough for a case.
      break;
    }
  }
  ::unlink(places[1].c_str());
  // Guards against passing without having compared anything.
  EXPECT_GE(checked, 1);
}

TEST(PathChecks, ExistsAndMayRead) {
  TempDir dir;
  writeFile(dir / "f", "x");
  // The link's target "none" is never created, so following the link finds nothing.
  ASSERT_EQ(::symlink("none", (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(pathExists(dir / "f"));
  EXPECT_TRUE(pathExists(dir.path()));
  EXPECT_FALSE(pathExists(dir / "none"));
  EXPECT_FALSE(pathExists(dir / "dangling"));  // followed
  EXPECT_TRUE(mayRead(dir / "f"));
  EXPECT_FALSE(mayRead(dir / "none"));
  // With all permission bits cleared, the file still exists but its owner may not read it.
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0), 0);
  // Root reads whatever the bits say.
  EXPECT_EQ(mayRead(dir / "f"), ::geteuid() == 0);
  EXPECT_EQ(thisUser(), static_cast<int64_t>(::geteuid()));
}

}  // namespace
}  // namespace pb
