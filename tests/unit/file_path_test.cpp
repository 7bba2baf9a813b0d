/*
 * Checks how a request path becomes a file system path below a root, and how a failure to open
 * that path becomes an HTTP status. Fixed cases state the results one by one; a sweep over many
 * short paths then compares both mapping functions with a plain model that cleans the name first
 * and joins it to the root afterwards.
 */
#include "front/files/file_path.h"

#include <gtest/gtest.h>
#include <pagebridge/base/path.h>
#include <pagebridge/base/utf8.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "unit/clean_path_model.h"

namespace pb {
namespace {

using namespace std::string_literals;

TEST(StaticFilePath, MapsBelowTheRoot) {
  struct Case {
    const char* name;
    std::string root;
    std::string path;
    // No value means that the path is refused, as with a NUL byte or invalid UTF-8. Dot-dots are
    // not refused but resolved.
    std::optional<std::string> want;
  } cases[] = {
      {"root itself", "/srv/www", "/", "/srv/www"},
      {"file", "/srv/www", "/a/b.txt", "/srv/www/a/b.txt"},
      {"trailing slash", "/srv/www", "/a/", "/srv/www/a"},
      {"dot-dots cannot climb", "/srv/www", "/../../etc/passwd", "/srv/www/etc/passwd"},
      {"inner dot-dots", "/srv/www", "/a/../../b", "/srv/www/b"},
      {"no leading slash", "/srv/www", "../x", "/srv/www/x"},
      {"repeated slashes", "web/", "//a//b", "web/a/b"},
      {"empty root is the working directory", "", "/a", "a"},
      {"empty root and path", "", "", "."},
      {"dot names are names", "web", "/.git/config", "web/.git/config"},
      {"NUL", "web", "/a\0b"s, std::nullopt},
      {"invalid UTF-8", "web", "/a\xC3", std::nullopt},
      {"valid UTF-8", "web", "/caf\xC3\xA9", "web/caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files::fileSystemPath(c.root, c.path), c.want);
  }
}

// Names that Windows would take elsewhere are plain names on POSIX, mapped as
// any other (Windows refuses them: tests/windows).
TEST(StaticFilePath, NamesWindowsRefusesAreNamesHere) {
  for (std::string_view name : {"/..\\..\\secret", "/name::$DATA", "/a./b", "/b ", "/CON", "/d/lpt1.txt"}) {
    SCOPED_TRACE(std::string(name));
    // nameReachesElsewhere is given the name without its leading slash.
    EXPECT_FALSE(nameReachesElsewhere(name.substr(1)));
    EXPECT_EQ(files::fileSystemPath("web", name), "web" + std::string(name));
  }
}

// Whatever shortcut the mapping takes, it gives what cleaning the rooted name
// and then the root joined to it gives, for every short name over a few
// roots; one buffer is reused throughout, as the handler does.
TEST(StaticFilePath, AgreesWithCleaningNameThenJoin) {
  const std::string roots[] = {"",          ".",   "./",       "/",  "//",    "/srv/www",
                               "/srv/www/", "web", "web/../x", "..", "../up", "a/./b/.."};
  std::vector<std::string> paths = testing::allTexts("/.a", 6);
  // The s suffix keeps the NUL in the alphabet, which a plain literal would end at. \xC3 and \xA9
  // form a valid character only together and in this order, so the names include valid and invalid
  // UTF-8.
  for (const std::string& p : testing::allTexts("/.\xC3\xA9\0"s, 4)) paths.push_back(p);
  // Starts with text so that a mapping that appends to the buffer without clearing it shows up as
  // a mismatch.
  std::string reused = "left over from before";
  for (const std::string& root : roots) {
    // fileSystemPathInto takes a root that is already cleaned, while fileSystemPath below gets the
    // raw one. Both must give the same path.
    const std::string cleanedRoot = files::cleanRoot(root);
    for (const std::string& p : paths) {
      SCOPED_TRACE("root \"" + root + "\" path \"" + p + "\"");
      // Cleaning with the slash in front ends every ".." at the top, so nothing is left that could
      // climb out of the root once the two are joined.
      const std::string name = testing::modelCleanPath("/" + p);
      std::optional<std::string> want;
      bool reachesElsewhere = false;
      // Walks the elements between slashes, starting after the first one. In "/a/.b" they are "a"
      // at 1 to 2 and ".b" at 3 to 5, then at is 6 and the loop ends. For "/" it never runs.
      for (size_t at = 1; at < name.size();) {
        const size_t end = std::min(name.find('/', at), name.size());
        reachesElsewhere = reachesElsewhere || nameReachesElsewhere(name.substr(at, end - at));
        at = end + 1;
      }
      if (name.find('\0') == std::string::npos && validUtf8(name) && !reachesElsewhere) {
        // An empty root stands for the working directory. Without the "." the name "/a" would stay
        // absolute; "./a" is cleaned to "a".
        want = testing::modelCleanPath((root.empty() ? "." : root) + name);
      }
      EXPECT_EQ(files::fileSystemPath(root, p), want);
      const bool mapped = files::fileSystemPathInto(reused, cleanedRoot, p);
      EXPECT_EQ(mapped, want.has_value());
      // The buffer is compared only after a successful mapping; nothing is expected of its content
      // after a refusal.
      if (mapped && want) {
        EXPECT_EQ(reused, *want);
      }
    }
  }
}

TEST(StaticFilePath, LastElement) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/a/b", "b"}, {"/a/b/", "b"}, {"/", "/"}, {"///", "/"},
               {"", "."},     {"/a/./", "."}, {"x", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(files::lastElement(c.path), c.want);
  }
}

TEST(StaticFilePath, OpenErrorsMapToStatuses) {
  struct Case {
    int err;
    int status;
    const char* message;
  } cases[] = {
      {ENOENT, 404, "404 page not found"},
      {ENOTDIR, 404, "404 page not found"},
      {EACCES, 403, "403 Forbidden"},
      {EPERM, 403, "403 Forbidden"},
      {ELOOP, 500, "500 Internal Server Error"},
      {EIO, 500, "500 Internal Server Error"},
      {ENAMETOOLONG, 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    files::OpenErrorAnswer a = files::openErrorAnswer(c.err);
    // ENAMETOOLONG is answered like a missing file, while ELOOP falls to 500 with the errors that
    // have no answer of their own.
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.message, c.message);
  }
}

}  // namespace
}  // namespace pb
