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

// A URL's name that Windows would take to another folder, a stream, another
// file or a device, and names that stay what they say.
TEST(WindowsNames, TellsNamesThatReachElsewhere) {
  struct Case {
    std::string_view segment;
    bool elsewhere;
  };
  const Case cases[] = {
      {"..\\..\\secret", true},
      {"a\\b", true},
      {"\\", true},
      {"name::$DATA", true},
      {"c:", true},
      {"a:b", true},
      {"name.", true},
      {"name ", true},
      {"name. .", true},
      {"...", true},
      {"CON", true},
      {"con", true},
      {"CoN.txt", true},
      {"con.tar.gz", true},
      {"CON .txt", true},
      {"PRN", true},
      {"aux.json", true},
      {"NUL", true},
      {"nul.", true},
      {"COM1", true},
      {"com9.log", true},
      {"LPT1", true},
      {"lpt9", true},
      {"COM\xC2\xB9", true},
      {"lpt\xC2\xB3.txt", true},
      {"CONIN$", true},
      {"conout$.txt", true},
      {"", false},
      {"index.html", false},
      {".hidden", false},
      {"a b", false},
      {" leading", false},
      {"CONSOLE", false},
      {"icon", false},
      {"con-fig", false},
      {"xcon.txt", false},
      {"COM0", false},
      {"COM10", false},
      {"LPT", false},
      {"COM", false},
      {"nul_file", false},
      {"CONIN", false},
      {"CONOUT$X", false},
      {"COM\xC2\xB4", false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.segment));
    EXPECT_EQ(windowsNameReachesElsewhere(c.segment), c.elsewhere);
  }
}

}  // namespace
}  // namespace pb
