/*
 * Checks the wording of system errors, from the bare reason that systemReason gives for a code to
 * the whole messages that readWholeFile, writeAtomically and renameError build around it. Fixed
 * texts come first, then the form of the reasons over two ranges of codes. The message test takes
 * its expected reasons from systemReason itself, so it holds whichever wording the system has.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/atomic_write.h>
#include <pagebridge/base/read_file.h>
#include <pagebridge/base/result.h>
#include <windows.h>

#include <cctype>
#include <string>
#include <vector>

#include "windows/windows_support.h"

namespace pb {
namespace {

// The reasons as Windows gives them, and as Wine gives them; the Winsock code
// 10048 has none in Wine's tables, and comes from the base's own table.
TEST(WindowsErrorText, IsTheSystemsTextInTheFormOfTheOtherPlatforms) {
  struct Case {
    int code;
    std::string_view windows;
    std::string_view wine;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, "the system cannot find the file specified", "file not found"},
      {ERROR_PATH_NOT_FOUND, "the system cannot find the path specified", "path not found"},
      {ERROR_ACCESS_DENIED, "access is denied", "access denied"},
      {ERROR_SHARING_VIOLATION,
       "the process cannot access the file because it is being used by another process", "sharing violation"},
      {ERROR_FILE_EXISTS, "the file exists", "file exists"},
      {WSAEADDRINUSE,
       "only one usage of each socket address (protocol/network address/port) is normally permitted",
       "only one usage of each socket address (protocol/network address/port) is normally permitted"},
      {WSAECONNREFUSED, "no connection could be made because the target machine actively refused it",
       "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(testing::isOneOf(systemReason(c.code), {c.windows, c.wine}));
  }
  // A number without a text falls back to its decimal form, here "error 180150001".
  EXPECT_EQ(systemReason(0x0ABCDEF1), "error " + std::to_string(0x0ABCDEF1));
}

// Every text keeps a log line one line: no line end, no final period, lower case.
TEST(WindowsErrorText, EveryReasonIsOneLowerCaseLineWithoutAFinalPeriod) {
  std::vector<int> codes;
  for (int code = 1; code < 1400; ++code) codes.push_back(code);
  // The Winsock codes lie in a range of their own. Numbers that stand for no error are not left
  // out of either range, so what systemReason gives for them must keep the form too.
  for (int code = 10004; code <= 10101; ++code) codes.push_back(code);
  for (int code : codes) {
    const std::string reason = systemReason(code);
    SCOPED_TRACE(code);
    // Stops at an empty text, since back() and reason[0] below need at least one character.
    ASSERT_FALSE(reason.empty());
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
    EXPECT_NE(reason.back(), '.') << reason;
    EXPECT_NE(reason.back(), ' ') << reason;
    // A capital second letter marks a first word such as "DNS", which may keep its capitals. The
    // casts keep bytes above 0x7F from reaching isupper as negative values, which is undefined.
    const bool acronym = reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[1]));
    EXPECT_TRUE(!std::isupper(static_cast<unsigned char>(reason[0])) || acronym) << reason;
  }
}

// The forms of today's messages, with the system's reason and its number.
TEST(WindowsErrorText, MessagesNameTheOperationAndThePaths) {
  testing::TempDir dir;
  Result<std::string> missing = readWholeFile(dir / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + dir / "none.json" + ": " + systemReason(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.error().code, ERROR_FILE_NOT_FOUND);

  // A folder in the target's place lets the temporary file be written but makes the rename onto it
  // fail.
  ASSERT_TRUE(CreateDirectoryW(testing::wideOf(dir / "t.json").c_str(), nullptr));
  Status refused = writeAtomically(dir / "t.json", "{}");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "rename " + dir / "t.json.tmp" + " " + dir / "t.json" + ": " + systemReason(ERROR_FILE_EXISTS));
  EXPECT_EQ(refused.error().code, ERROR_FILE_EXISTS);

  EXPECT_EQ(renameError("a", "b", ERROR_ACCESS_DENIED).message,
            "rename a b: " + systemReason(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace pb
