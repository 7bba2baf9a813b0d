#include <gtest/gtest.h>
#include <locale.h>
#include <pagebridge/base/result.h>

#include <cerrno>
#include <string>

namespace pb {
namespace {

// The reason reads the same on every build of the base (glibc's table on
// Linux, the POSIX calls on the portable build), whatever the locale.
TEST(SystemReason, ThePlatformsDescriptionInLowerCase) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {EACCES, "permission denied"},
      {ENOENT, "no such file or directory"},
      {EEXIST, "file exists"},
      {EPIPE, "broken pipe"},
      {ENOTEMPTY, "directory not empty"},
      {EIO, "input/output error"},
#ifdef EDOTDOT
      {EDOTDOT, "RFS specific error"},  // an initialism keeps its case
#endif
      {100000, "errno 100000"},
      {-7, "errno -7"},
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    ::setlocale(LC_ALL, locale);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.err);
      EXPECT_EQ(systemReason(c.err), c.want);
    }
  }
  ::setlocale(LC_ALL, "C");
}

TEST(SystemReason, FileErrorsNameTheOperationAndPath) {
  EXPECT_EQ(fileError("open", "/x/y", EACCES).message, "open /x/y: permission denied");
  EXPECT_EQ(fileError("open", "/x/y", EACCES).code, EACCES);
  EXPECT_EQ(renameError("a", "b", EEXIST).message, "rename a b: file exists");
}

}  // namespace
}  // namespace pb
