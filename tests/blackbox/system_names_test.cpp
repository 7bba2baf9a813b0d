// Names in URLs that mean something else to Windows: a backslash (another
// folder), a colon (an alternate data stream), a final dot or space (dropped,
// so another file), a reserved device name in any case, with or without an
// extension (a device). Against a Windows helper each answers 404 before any
// file is opened, while a file planted where Windows would go shows whether it
// was reached; against a POSIX helper the same names are ordinary files.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

TEST(SystemNames, WindowsOwnNamesAreNotFoundThereAndOrdinaryFilesElsewhere) {
  // root/a/web is the page folder; root/a/secret and root/secret lie outside it.
  TempDir root;
  const std::string web = root / "a/web";
  std::filesystem::create_directories(web);
  writeFile(root / "secret", "outer secret");
  writeFile(root / "a/secret", "secret");
  writeFile(web + "/page", "page");
  struct Case {
    const char* target;
    const char* file;  // the file the name is on POSIX, planted in the page folder
  } cases[] = {
      {"/..%5csecret", "..\\secret"},
      {"/..%5c..%5csecret", "..\\..\\secret"},
      {"/page::$DATA", "page::$DATA"},
      {"/page%3a%3a$DATA", "page::$DATA"},
      {"/a%3asecret", "a:secret"},
      {"/page.", "page."},
      {"/page%20", "page "},
      {"/page.%20.", "page. ."},
      {"/CON", "CON"},
      {"/con", "con"},
      {"/nul.txt", "nul.txt"},
      {"/lpt1", "lpt1"},
      {"/Lpt9.html", "Lpt9.html"},
      {"/COM1", "COM1"},
      {"/com9.json", "com9.json"},
      {"/PRN.tar.gz", "PRN.tar.gz"},
      {"/aux/inner.txt", "aux/inner.txt"},
  };
  // Names close to those above that are ordinary everywhere.
  const char* ordinary[] = {"/console.txt", "/lpt10.html", "/com.json", "/nul-and-void", "/page.x", "/.page"};
  for (const Case& c : cases) {
    std::filesystem::create_directories(std::filesystem::path(web + "/" + c.file).parent_path());
    writeFile(web + "/" + c.file, c.file);
  }
  for (const char* name : ordinary) writeFile(web + name, name);

  HelperProcess p({"-port", "0", "-ipc", root / "ipc", "-web", web});
  ASSERT_TRUE(p.waitForFile(root / "ipc/helper-ready.json", 30)) << p.stderrText();
  const std::string ready = readFile(root / "ipc/helper-ready.json");
  const int port = std::atoi(ready.c_str() + ready.find("\"port\":") + 7);

  HttpClient client(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<HttpAnswer> a = client.roundTrip("GET", c.target);
    ASSERT_TRUE(a) << p.stderrText();
    if (helperIsWindows()) {
      EXPECT_EQ(a->status, 404);
      EXPECT_EQ(a->body, "404 page not found\n");
    } else {
      EXPECT_EQ(a->status, 200) << a->body;
      EXPECT_EQ(a->body, c.file);
    }
  }
  for (const char* name : ordinary) {
    SCOPED_TRACE(name);
    std::optional<HttpAnswer> a = client.roundTrip("GET", name);
    ASSERT_TRUE(a) << p.stderrText();
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_EQ(a->body, name);
  }
  EXPECT_EQ(p.waitExit(0), -1) << "the helper has ended";
}

// Folders named with characters beyond ASCII (Latin, CJK, and one outside the
// Basic Multilingual Plane, which UTF-16 writes as two units) reach the
// system whole: the helper's files appear in them, the log names the shared
// folder exactly as given, and the page is served.
TEST(SystemNames, NonAsciiFolderNames) {
  TempDir root;
  const std::string ipc = root / "d\xc3\xa9j\xc3\xa0-\xe4\xb8\xad\xe6\x96\x87-\xf0\x9f\x98\x80";
  const std::string web = root / "p\xc3\xa1gina-\xd0\xb6";
  std::filesystem::create_directories(web);
  writeFile(web + "/index.html", "page");
  HelperProcess p({"-port", "0", "-ipc", ipc, "-web", web});
  ASSERT_TRUE(p.waitForFile(ipc + "/helper-ready.json", 30)) << p.stderrText();
  EXPECT_TRUE(fileExists(ipc + "/helper-alive.json"));
  const std::string ready = readFile(ipc + "/helper-ready.json");
  const int port = std::atoi(ready.c_str() + ready.find("\"port\":") + 7);
  HttpClient client(port);
  std::optional<HttpAnswer> a = client.roundTrip("GET", "/");
  ASSERT_TRUE(a) << p.stderrText();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "page");
  EXPECT_NE(p.stderrText().find(", ipc " + ipc + ", pid "), std::string::npos) << p.stderrText();
}

}  // namespace
}  // namespace pb::testing
