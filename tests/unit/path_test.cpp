#include "process/path.h"

#include <gtest/gtest.h>

namespace pb {
namespace {

TEST(CleanPath, ResolvesLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},         {"a", "a"},          {"a/", "a"},
      {"//a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/..", "/"},
      {"/../a", "/a"},     {"..", ".."},       {"../../a", "../../a"}, {"a/../..", ".."},
      {"a/b/../../c", "c"}, {"./", "."},       {"/a/b/..", "/a"},   {"abc/def/../ghi", "abc/ghi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(JoinPath, JoinsAndCleans) {
  EXPECT_EQ(joinPath("/tmp/ipc/", "renders"), "/tmp/ipc/renders");
  EXPECT_EQ(joinPath("ipc", "../x"), "x");
  EXPECT_EQ(joinPath("", "a"), "a");
  EXPECT_EQ(joinPath("./a//b", "c"), "a/b/c");
}

}  // namespace
}  // namespace pb
