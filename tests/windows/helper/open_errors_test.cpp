// Windows' own errors give the answers POSIX's give: a missing name 404, a
// refusal 403, anything else 500; both from the table and from what the
// system (or Wine) really reports when the static files open a name.
#include <gtest/gtest.h>

#include <string>

#include "front/files/file_path.h"
#include "front/files/static_files.h"
#include "support/recorder.h"
#include "windows/windows_support.h"

namespace pb {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::TempDir;
using testing::writeFile;

TEST(WindowsOpenErrors, CodesToAnswers) {
  struct Case {
    DWORD code;
    int status;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, 404},    {ERROR_PATH_NOT_FOUND, 404},    {ERROR_DIRECTORY, 404},
      {ERROR_INVALID_NAME, 404},      {ERROR_BAD_PATHNAME, 404},      {ERROR_FILENAME_EXCED_RANGE, 404},
      {ERROR_ACCESS_DENIED, 403},     {ERROR_SHARING_VIOLATION, 403}, {ERROR_PRIVILEGE_NOT_HELD, 403},
      {ERROR_NOT_ENOUGH_MEMORY, 500}, {ERROR_DISK_FULL, 500},         {ERROR_GEN_FAILURE, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(files::openErrorAnswer(static_cast<int>(c.code)).status, c.status);
  }
}

class WindowsOpenFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "web";
    ASSERT_TRUE(CreateDirectoryW(testing::wideOf(root).c_str(), nullptr));
    writeFile(root + "\\page.txt", "the page");
    writeFile(root + "\\held.txt", "held");
  }

  int statusOf(const std::string& path) {
    http::Request r = makeRequest("GET", "/");
    r.path = path;
    Recorder w;
    staticFiles(root)(w, r);
    return w.status;
  }

  TempDir dir;
  std::string root;
};

// What the system reports for each situation, through the handler.
TEST_F(WindowsOpenFailures, AnswerAsOnPosix) {
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/missing.txt", 404},
      {"/no-folder/x.txt", 404},
      {"/page.txt/x", 404},  // a file where a folder is asked for
      {"/a<b", 404},         // a character no Windows name holds
      {"/a|b", 404},
      {"/a\"b", 404},
      {"/" + std::string(300, 'n'), 404},  // longer than a name may be
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(statusOf(c.path), c.status);
  }
}

// A file that another process holds open without sharing it refuses every other open.
TEST_F(WindowsOpenFailures, FileHeldWithoutSharingIsRefused) {
  HANDLE h = CreateFileW(testing::wideOf(root + "\\held.txt").c_str(), GENERIC_READ, 0, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(statusOf("/held.txt"), 403);
  CloseHandle(h);
  EXPECT_EQ(statusOf("/held.txt"), 200);
}

}  // namespace
}  // namespace pb
