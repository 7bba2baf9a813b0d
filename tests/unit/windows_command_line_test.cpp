// A Windows program's command line: each argument must come back unchanged
// from the C runtime's reading of the line.
#include <gtest/gtest.h>
#include <pagebridge/base/windows_command_line.h>

#include <string>
#include <vector>

namespace pb {
namespace {

TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplitOrUnquote) {
  struct Case {
    std::string argument;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {R"(C:\a\b\)", R"(C:\a\b\)"},  // no quote follows: backslashes as they are
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"line\nend", "\"line\nend\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},             // a backslash before a quote is doubled, the quote escaped
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // doubled before the closing quote
      {R"(a\\ b)", R"("a\\ b")"},             // inside quotes, but no quote after them
      {"ü €", "\"ü €\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(quoteWindowsArgument(c.argument), c.want);
  }
}

TEST(WindowsCommandLine, QuotesTheProgramAndSeparatesArgumentsBySpaces) {
  EXPECT_EQ(windowsCommandLine(R"(C:\Program Files\pb\pagebridge.exe)", {"-port", "0", "-ipc", R"(C:\x y\)"}),
            R"("C:\Program Files\pb\pagebridge.exe" -port 0 -ipc "C:\x y\\")");
  EXPECT_EQ(windowsCommandLine("p.exe", {}), R"("p.exe")");
}

}  // namespace
}  // namespace pb
