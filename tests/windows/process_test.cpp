#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <pagebridge/base/process.h>
#include <windows.h>

#include <string>

namespace pb {
namespace {

TEST(WindowsProcess, IdAndExit) {
  EXPECT_EQ(currentProcessId(), static_cast<ProcessId>(GetCurrentProcessId()));
  EXPECT_EXIT(exitNow(7), ::testing::ExitedWithCode(7), "");
}

TEST(WindowsProcess, WriteLineOnceSendsTheLineInOnePiece) {
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_WRONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  const std::string line = std::string(4000, 'x') + "\n";
  writeLineOnce(fd, line);
  std::string got(line.size() + 1, '\0');
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(readEnd, got.data(), static_cast<DWORD>(got.size()), &n, nullptr));
  EXPECT_EQ(n, line.size());
  _close(fd);
  CloseHandle(readEnd);
}

// A reader that has gone ends the writer at once with status 1; other failures do not.
TEST(WindowsProcess, WriteLineOnceEndsTheProcessWhenTheReaderHasGone) {
  const auto writeToPipe = [](bool closeReader) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) std::_Exit(2);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_WRONLY | _O_BINARY);
    if (closeReader) {
      CloseHandle(readEnd);
      writeLineOnce(fd, "line\n");
    } else {
      _close(fd);
      writeLineOnce(fd, "line\n");
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(writeToPipe(true), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(writeToPipe(false), ::testing::ExitedWithCode(0), "");
}

// Closed standard descriptors are filled with NUL, so that no file opened later takes their numbers.
TEST(WindowsProcess, ReserveStandardDescriptorsFillsTheClosedOnes) {
  const auto closeAndReserve = [] {
    _close(0);
    _close(2);
    reserveStandardDescriptors();
    const bool filled = _get_osfhandle(0) != -1 && _get_osfhandle(2) != -1;
    // A file opened now takes a number above the standard three.
    const int next = _open("NUL", _O_RDONLY);
    std::_Exit(filled && next > 2 ? 3 : 4);
  };
  EXPECT_EXIT(closeAndReserve(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace pb
