/*
 * Tests the HTML page that lists a folder, from reading the entries to the HTTP answer.
 * listFolderAt reads an open descriptor and listFolder a path; listingPage sorts the entries and
 * escapes them into HTML. serveListing answers a request with such a page, a 304 or an error, and
 * writes to a Recorder from which the tests read status, headers and body. The descriptor stays
 * with the caller throughout, so the tests close it after the last use.
 */
#include "front/files/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "front/files/file_path.h"
#include "process/log.h"
#include "support/helper_process.h"
#include "support/recorder.h"

namespace pb::files {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

// A name is escaped twice by different rules: percent-encoding in the href and HTML entities in
// the text. So an ampersand stays as it is in the link but becomes an entity in the text. A name
// with a colon gets ./ in front, because c:d alone would be read as a URL with the scheme c.
TEST(Listing, EscapesHrefAndText) {
  struct Case {
    const char* name;
    ListingEntry entry;
    const char* wantLine;
  } cases[] = {
      {"plain", {"a.txt", false}, "<a href=\"a.txt\">a.txt</a>\n"},
      {"folder", {"sub", true}, "<a href=\"sub/\">sub/</a>\n"},
      {"kept punctuation", {"-._~$&+,:;=@", false}, "<a href=\"./-._~$&+,:;=@\">-._~$&amp;+,:;=@</a>\n"},
      {"space and percent", {"a b%", false}, "<a href=\"a%20b%25\">a b%</a>\n"},
      {"query and fragment", {"a?b#c", false}, "<a href=\"a%3Fb%23c\">a?b#c</a>\n"},
      {"html characters", {"<&>\"'", false}, "<a href=\"%3C&%3E%22%27\">&lt;&amp;&gt;&#34;&#39;</a>\n"},
      {"colon in first segment", {"c:d", false}, "<a href=\"./c:d\">c:d</a>\n"},
      {"colon in a folder name", {"c:d", true}, "<a href=\"./c:d/\">c:d/</a>\n"},
      {"utf-8 and controls", {"\xC3\xA9\x01\x7F", false}, "<a href=\"%C3%A9%01%7F\">\xC3\xA9\x01\x7F</a>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listingPage({c.entry}), std::string(kHead) + c.wantLine + "</pre>\n");
  }
}

TEST(Listing, SortsByBytes) {
  // Names sort by bytes without the folder's slash: B (0x42), _ (0x5F), a (0x61). Folder a comes
  // before a.txt because it is the start of that name; if the slash counted, 0x2F would sort after
  // the dot, 0x2E, and swap the two.
  std::string page = listingPage({{"b", false}, {"a", true}, {"B", false}, {"_", false}, {"a.txt", false}});
  EXPECT_EQ(page, std::string(kHead) +
                      "<a href=\"B\">B</a>\n"
                      "<a href=\"_\">_</a>\n"
                      "<a href=\"a/\">a/</a>\n"
                      "<a href=\"a.txt\">a.txt</a>\n"
                      "<a href=\"b\">b</a>\n"
                      "</pre>\n");
  EXPECT_EQ(listingPage({}), std::string(kHead) + "</pre>\n");
}

TEST(Listing, ReadsEntriesByTheirOwnType) {
  TempDir dir;
  ::mkdir((dir / "folder").c_str(), 0755);
  writeFile(dir / "file", "x");
  // Links are listed as links and not followed: the one to a folder gets no slash, and the
  // dangling one doesn't make the listing fail.
  ASSERT_EQ(::symlink("folder", (dir / "link-to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Result<std::vector<FolderEntry>> r = listFolderAt(fd, dir.path());
  // The descriptor stays open and can be read again.
  Result<std::vector<FolderEntry>> again = listFolderAt(fd, dir.path());
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(listingPage(r.value()), std::string(kHead) +
                                        "<a href=\"dangling\">dangling</a>\n"
                                        "<a href=\"file\">file</a>\n"
                                        "<a href=\"folder/\">folder/</a>\n"
                                        "<a href=\"link-to-folder\">link-to-folder</a>\n"
                                        "</pre>\n");
  // A second read that went on from where the first one stopped would find 0 entries instead of 4.
  EXPECT_EQ(again.value().size(), 4u);
  // By path: the same entries; what is no folder is refused with its reason.
  Result<std::vector<FolderEntry>> byPath = listFolder(dir.path());
  ASSERT_TRUE(byPath.ok()) << byPath.error().message;
  EXPECT_EQ(byPath.value().size(), 4u);
  struct Case {
    std::string path;
    std::string message;
  } refused[] = {
      {dir / "file", "open " + dir / "file" + ": not a directory"},
      {dir / "none", "open " + dir / "none" + ": no such file or directory"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    Result<std::vector<FolderEntry>> got = listFolder(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.message);
  }
}

// Log lines written while `f` runs.
template <class F>
std::string capturingLog(F f) {
  // The log goes to a file that is read back by its path, so the position of fd after the writes
  // doesn't matter.
  TempDir dir;
  int fd = ::open((dir / "log").c_str(), O_RDWR | O_CREAT, 0600);
  setLogFd(fd);
  f();
  // Back to standard error before fd is closed; otherwise a later log line would go to a closed
  // descriptor or to whatever reuses its number.
  setLogFd(2);
  ::close(fd);
  return testing::readFile(dir / "log");
}

TEST(Listing, UnreadableFolderAnswers500AndLogs) {
  TempDir dir;
  writeFile(dir / "plain", "not a folder");
  // A plain file opens without trouble, so the failure comes later, when fdopendir refuses a
  // descriptor that isn't a directory.
  int fd = ::open((dir / "plain").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Recorder w;
  // Set before the call to show that the error answer keeps a header that was already there.
  w.header().set("Cache-Control", "no-cache");
  std::string log =
      capturingLog([&] { serveListing(w, makeRequest("GET", "/plain/"), fd, dir / "plain", 1000); });
  ::close(fd);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Error reading directory\n");
  EXPECT_EQ(w.sent.get("Cache-Control"), "no-cache");
  // The text searched for starts at the blank behind the time stamp, because the stamp differs
  // from run to run.
  EXPECT_NE(log.find(" http: error reading directory: fdopendir " + dir / "plain" + ": not a directory\n"),
            std::string::npos)
      << log;
}

TEST(Listing, OnlyIfModifiedSinceIsHonoured) {
  TempDir dir;
  writeFile(dir / "x", "");
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The comparison is in whole seconds: a header with this time or a later one gives 304, and one
  // second earlier gives 200.
  const int64_t modified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* name;
    const char* method;
    const char* header;
    const char* value;
    int want;
  } cases[] = {
      {"same second", "GET", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 304},
      {"later", "HEAD", "If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT", 304},
      {"earlier", "GET", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT", 200},
      {"not for POST", "POST", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 200},
      {"unparsable", "GET", "If-Modified-Since", "yesterday", 200},
      {"if-none-match ignored", "GET", "If-None-Match", "*", 200},
      {"if-match ignored", "GET", "If-Match", "\"x\"", 200},
      {"if-unmodified-since ignored", "GET", "If-Unmodified-Since", "Sun, 06 Nov 1994 08:00:00 GMT", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    http::Request r = makeRequest(c.method, "/");
    r.headers.set(c.header, c.value);
    // The same fd serves all rounds, so each listing must leave the folder readable from the start
    // for the next.
    serveListing(w, r, fd, dir.path(), modified);
    EXPECT_EQ(w.status, c.want);
    if (c.want == 304) {
      EXPECT_FALSE(w.sent.has("Last-Modified"));
      EXPECT_FALSE(w.sent.has("Content-Type"));
      EXPECT_EQ(w.body, "");
    } else {
      EXPECT_EQ(w.sent.get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
      EXPECT_EQ(w.sent.get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(w.body, std::string(kHead) + "<a href=\"x\">x</a>\n</pre>\n");
    }
  }
  Recorder unknownTime;
  http::Request r = makeRequest("GET", "/");
  r.headers.set("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
  // Without a modification time there is nothing to compare with or to send, so the condition is
  // passed over and the page is sent.
  serveListing(unknownTime, r, fd, dir.path(), std::nullopt);
  EXPECT_EQ(unknownTime.status, 200);
  EXPECT_FALSE(unknownTime.sent.has("Last-Modified"));
  ::close(fd);
}

}  // namespace
}  // namespace pb::files
