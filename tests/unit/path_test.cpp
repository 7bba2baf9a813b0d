#include <gtest/gtest.h>
#include <pagebridge/base/path.h>

#include "unit/clean_path_model.h"

namespace pb {
namespace {

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"//a//b/", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/b/../../c", "c"},
      {"./", "."},
      {"/a/b/..", "/a"},
      {"abc/def/../ghi", "abc/ghi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

// Every short path over "/", "." and "a" (names like "a", ".a", "..." and
// "aa" included) is cleaned as the element model does it, whether it takes
// the shortcut for clean paths or the general walk, and appending keeps what
// the buffer held.
TEST(CleanPath, AgreesWithTheElementModelOnEveryShortPath) {
  for (const std::string& p : testing::allTexts("/.a", 8)) {
    SCOPED_TRACE(p);
    const std::string want = testing::modelCleanPath(p);
    EXPECT_EQ(cleanPath(p), want);
    EXPECT_EQ(isCleanPath(p), want == p);
    std::string out = "held";
    appendCleanPath(out, p);
    EXPECT_EQ(out, "held" + want);
    out = "held";
    appendCleanRootedPath(out, p);
    EXPECT_EQ(out, "held" + testing::modelCleanPath(p.starts_with('/') ? p : "/" + p));
  }
}

TEST(JoinPath, JoinsAndCleans) {
  EXPECT_EQ(joinPath("/tmp/ipc/", "renders"), "/tmp/ipc/renders");
  EXPECT_EQ(joinPath("ipc", "../x"), "x");
  EXPECT_EQ(joinPath("", "a"), "a");
  EXPECT_EQ(joinPath("./a//b", "c"), "a/b/c");
}

TEST(ChildPath, JoinsWithoutCleaning) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/tmp/ipc", "state.json", "/tmp/ipc/state.json"},
      {"/tmp/ipc/", "state.json", "/tmp/ipc/state.json"},
      {"./a/../b", "c", "./a/../b/c"},
      {"", "c", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(childPath(c.dir, c.name), c.want);
  }
}

}  // namespace
}  // namespace pb
