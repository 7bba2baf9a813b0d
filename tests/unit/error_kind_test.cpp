// The kinds callers decide on, from the system's own error numbers.
#include <gtest/gtest.h>
#include <pagebridge/base/error_kind.h>

#include <cerrno>

namespace pb {
namespace {

TEST(ErrorKind, SortsTheSystemsNumbers) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::Missing},
      {ENOTDIR, ErrorKind::Missing},
      {EACCES, ErrorKind::Refused},
      {EPERM, ErrorKind::Refused},
      {ENAMETOOLONG, ErrorKind::NameTooLong},
      {EIO, ErrorKind::Other},
      {EISDIR, ErrorKind::Other},
      {0, ErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(errorKind(c.code), c.kind);
  }
}

}  // namespace
}  // namespace pb
