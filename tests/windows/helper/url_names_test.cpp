// URL names that Windows would take to another folder, an alternate data
// stream, another file or a device answer 404 before any file is opened.
#include <gtest/gtest.h>
#include <pagebridge/base/path.h>

#include <optional>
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

TEST(WindowsUrlNames, NameThatReachesElsewhereMapsToNoFile) {
  const char* names[] = {
      "/..\\..\\secret", "/a\\b",         "/name::$DATA", "/c:",   "/x/name.", "/name ", "/CON",
      "/con.txt",        "/sub/Aux.json", "/NUL",         "/COM1", "/lpt9.log"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(nameReachesElsewhere(std::string_view(name).substr(std::string_view(name).rfind('/') + 1)));
    EXPECT_EQ(files::fileSystemPath("web", name), std::nullopt);
  }
  EXPECT_EQ(files::fileSystemPath("web", "/sub/page.html"), "web/sub/page.html");
}

// Each of these names opens a file other than the one the URL names when the
// handler passes it to the system: the answer is 404 and never those bytes.
class WindowsStaticNames : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "web";
    ASSERT_TRUE(CreateDirectoryW(testing::wideOf(root).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(testing::wideOf(root + "\\sub").c_str(), nullptr));
    writeFile(dir / "secret.txt", "outside the root");
    writeFile(root + "\\page.txt", "the page");
    writeFile(root + "\\sub\\inner.txt", "inner");
  }

  Recorder get(const std::string& path) {
    http::Request r = makeRequest("GET", "/");
    r.path = path;
    Recorder w;
    staticFiles(root)(w, r);
    return w;
  }

  TempDir dir;
  std::string root;
};

TEST_F(WindowsStaticNames, AnswerNotFound) {
  struct Case {
    const char* path;
    const char* reaches;  // what Windows would open
  };
  const Case cases[] = {
      {"/..\\secret.txt", "the file above the root"},
      {"/sub\\inner.txt", "a file in a folder below"},
      {"/page.txt.", "page.txt, the final dot dropped"},
      {"/page.txt ", "page.txt, the final space dropped"},
      {"/page.txt. .", "page.txt, the final dots and spaces dropped"},
      {"/page.txt::$DATA", "page.txt's unnamed stream"},
      {"/sub:x", "a stream of the folder sub"},
      {"/NUL", "the null device"},
      {"/nul.txt", "the null device"},
      {"/sub/con", "the console"},
      {"/CONIN$", "the console's input"},
      {"/missing.txt", "nothing (an ordinary missing name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ": " + c.reaches);
    const Recorder w = get(c.path);
    EXPECT_EQ(w.status, 404);
    EXPECT_EQ(w.body.find("outside the root"), std::string::npos);
    EXPECT_EQ(w.body.find("the page"), std::string::npos);
    EXPECT_EQ(w.body.find("inner"), std::string::npos);
  }
}

// The same files by their own names are served, so the refusals above are the names'.
TEST_F(WindowsStaticNames, OwnNamesServe) {
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {{"/page.txt", "the page"}, {"/sub/inner.txt", "inner"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Recorder w = get(c.path);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.body);
  }
}

}  // namespace
}  // namespace pb
