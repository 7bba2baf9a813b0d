#include <gtest/gtest.h>
#include <pagebridge/base/path.h>

#include <algorithm>

#include "unit/clean_path_model.h"

namespace pb {
namespace {

TEST(WindowsPath, CleansWithRootsOfEveryKind) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"a/b\\c", "a\\b\\c"},
      {"a\\\\b//c\\", "a\\b\\c"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\", "\\"},
      {"/..\\a", "\\a"},
      // Drives: "C:" is that drive's current folder, "C:\" its top.
      {"C:", "C:"},
      {"c:\\", "c:\\"},
      {"C:/Users/me/../you/./AppData", "C:\\Users\\you\\AppData"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"C:..", "C:.."},
      // UNC: ".." never leaves the share.
      {"\\\\server\\share", "\\\\server\\share\\"},
      {"//server/share/a/../../..", "\\\\server\\share\\"},
      {"\\\\server\\share\\dir\\.\\file", "\\\\server\\share\\dir\\file"},
      // The system's literal forms stand as they are.
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      // Not a drive: the colon is part of a name.
      {"1:\\a", "1:\\a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanWindowsPath(c.in), c.want);
  }
}

// Without a drive or a share, either separator cleans as "/" does in cleanPath.
TEST(WindowsPath, AgreesWithTheElementModelOnEveryShortPath) {
  const auto swapped = [](std::string s, char from, char to) {
    std::replace(s.begin(), s.end(), from, to);
    return s;
  };
  for (const std::string& p : testing::allTexts("/\\.a", 7)) {
    if (p.size() >= 2 && (p[0] == '/' || p[0] == '\\') && (p[1] == '/' || p[1] == '\\')) continue;  // UNC
    SCOPED_TRACE(p);
    EXPECT_EQ(cleanWindowsPath(p), swapped(testing::modelCleanPath(swapped(p, '\\', '/')), '/', '\\'));
  }
}

TEST(WindowsPath, JoinsAndCleans) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"C:\\Users\\me\\AppData\\Local\\pagebridge-x1", "state.json",
       "C:\\Users\\me\\AppData\\Local\\pagebridge-x1\\state.json"},
      {"C:/ipc/", "renders", "C:\\ipc\\renders"},
      {"\\\\server\\share", "..\\ipc", "\\\\server\\share\\ipc"},
      {"ipc", "..\\x", "x"},
      {"", "a/b", "a\\b"},
      {"a", "", "a"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(joinWindowsPath(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace pb
