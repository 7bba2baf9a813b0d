// The kinds callers decide on, from Windows' own error numbers.
#include <gtest/gtest.h>
#include <pagebridge/base/error_kind.h>
#include <windows.h>

namespace pb {
namespace {

// Files outside the working folder are not needed here: the table takes codes alone, and a
// mismatch in one row does not stop the rows after it.
TEST(WindowsErrorKind, SortsTheSystemsNumbers) {
  struct Case {
    DWORD code;
    ErrorKind kind;
  };
  // The last two rows hold the fallback: a full disk, or 0 for no error at all, gives Other.
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, ErrorKind::Missing},
      {ERROR_PATH_NOT_FOUND, ErrorKind::Missing},
      {ERROR_DIRECTORY, ErrorKind::Missing},
      {ERROR_INVALID_NAME, ErrorKind::Missing},
      {ERROR_ACCESS_DENIED, ErrorKind::Refused},
      {ERROR_SHARING_VIOLATION, ErrorKind::Refused},
      {ERROR_FILENAME_EXCED_RANGE, ErrorKind::NameTooLong},
      {ERROR_DISK_FULL, ErrorKind::Other},
      {0, ErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(errorKind(static_cast<int>(c.code)), c.kind);
  }
}

TEST(WindowsErrorKind, AMissingFileIsMissing) {
  // OPEN_EXISTING creates nothing, so the open fails as long as the working folder has no file of
  // this name.
  HANDLE h = CreateFileW(L"no-such-file-here.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_EQ(h, INVALID_HANDLE_VALUE);
  // The last error belongs to the thread and has to be read before another system call replaces
  // it.
  EXPECT_TRUE(isMissing(static_cast<int>(GetLastError())));
}

}  // namespace
}  // namespace pb
