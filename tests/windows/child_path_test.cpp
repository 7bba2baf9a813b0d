#include <gtest/gtest.h>
#include <pagebridge/base/path.h>

namespace pb {
namespace {

// On Windows the file system's own join: "\" between, either separator at the end of the folder kept.
TEST(WindowsChildPath, JoinsWithABackslashWithoutCleaning) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"C:\\ipc", "state.json", "C:\\ipc\\state.json"},
      {"C:\\ipc\\", "state.json", "C:\\ipc\\state.json"},
      {"/tmp/ipc/", "state.json", "/tmp/ipc/state.json"},
      {".\\a\\..\\b", "c", ".\\a\\..\\b\\c"},
      {"", "c", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(childPath(c.dir, c.name), c.want);
  }
  EXPECT_EQ(joinPath("C:/ipc/", "renders"), "C:\\ipc\\renders");
}

}  // namespace
}  // namespace pb
