/*
 * Checks the usage listing and the parsing of the command line into one of three outcomes. Run
 * carries the options, Help the usage text, and Error one message line followed by that same text.
 * Arguments are read from left to right, and the first one that settles the outcome ends the
 * reading. The table gives each case its arguments and expected outcome, and the loop at the end
 * compares the fields that have a meaning for that outcome.
 */
#include "process/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pb {
namespace {

using Outcome = CommandLine::Outcome;

// The listing is compared byte for byte, so the four spaces and the tab before each description
// count, as does the newline at the end. The options stand in alphabetical order, and a text
// default is quoted while a number is not. The program name is written out here, so callers that
// compare with this text must pass "./bin/pagebridge".
const char kUsage[] =
    "Usage of ./bin/pagebridge:\n"
    "  -ipc string\n"
    "    \tFolder shared with the plugin (required)\n"
    "  -port int\n"
    "    \tHTTP port on 127.0.0.1 (default 9423)\n"
    "  -version string\n"
    "    \tPlugin build, for the log (default \"(unknown)\")\n"
    "  -web string\n"
    "    \tFolder holding the page (required)\n";

TEST(CommandLine, UsageListing) {
  EXPECT_EQ(usageText("./bin/pagebridge"), kUsage);
}

// The order of arguments decides between outcomes. "-ipc a -h -bogus" is Help because -h is met
// before the unknown option, while "-bogus -h" is an Error. A word, an empty argument, a lone dash
// or "--" ends the reading without an error: "-ipc a word -web b" sets ipc and leaves web at its
// default. An option that lacks "=" takes the next argument as its value before that argument is
// looked at, so "-ipc -h" sets ipc to "-h" and is no call for help.
TEST(CommandLine, ParsesOrAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    // Compared for Run alone. Fields that a case leaves out keep the defaults of Options, so {.ipc
    // = "a"} also demands that port, web and version were left untouched. Designated names must
    // follow the order of declaration: port, ipc, web, version.
    Options want;         // Run
    // A syntax error repeats the argument as it was typed, as in "---ipc". The other messages name
    // the option with one dash and without its value, so "--bogus=1" is reported as "-bogus".
    std::string message;  // Error: the line before the usage listing
  };
  const Options defaults;
  // The port is a signed 64-bit number at this stage. The parser accepts -5 and 70000, so an
  // outcome of Run does not tell that the port can be listened on.
  auto port = [](int64_t p) { return Options{.port = p}; };
  // Port texts take their base from the prefix, and a plain leading zero means octal: 0755 is 7*64
  // + 5*8 + 5 = 493, and 08080 fails because 8 is no octal digit. An underscore must stand between
  // digits or between the prefix and a digit. The digits are gathered before the sign's range is
  // applied: 99999999999999999999x is already past 64 bits when the x comes and is out of range,
  // whereas 9223372036854775808x still fits unsigned, so the x is met and it is a parse error.
  const Case cases[] = {
      // Values, dashes and "=" forms.
      {"no arguments", {}, Outcome::Run, defaults, ""},
      {"one dash", {"-ipc", "a", "-web", "b"}, Outcome::Run, {.ipc = "a", .web = "b"}, ""},
      {"two dashes", {"--ipc", "a", "--web=b"}, Outcome::Run, {.ipc = "a", .web = "b"}, ""},
      {"equals splits at the first", {"-web=b=c="}, Outcome::Run, {.web = "b=c="}, ""},
      {"empty value after equals", {"-version="}, Outcome::Run, {.version = ""}, ""},
      {"empty next argument as value", {"-version", ""}, Outcome::Run, {.version = ""}, ""},
      {"next argument taken even with a dash", {"-ipc", "-web"}, Outcome::Run, {.ipc = "-web"}, ""},
      {"next argument taken even if --", {"-ipc", "--"}, Outcome::Run, {.ipc = "--"}, ""},
      {"next argument taken even if -h", {"-ipc", "-h"}, Outcome::Run, {.ipc = "-h"}, ""},
      {"last wins",
       {"-ipc", "a", "--ipc=b", "-port", "1", "-port=2"},
       Outcome::Run,
       {.port = 2, .ipc = "b"},
       ""},
      {"all four", {"-port=80", "-ipc=i", "-web=w", "-version=v 1"}, Outcome::Run, {80, "i", "w", "v 1"}, ""},
      // Where parsing stops without an error.
      {"stops at a word", {"-ipc", "a", "word", "-web", "b", "-bogus"}, Outcome::Run, {.ipc = "a"}, ""},
      {"stops at an empty argument", {"-ipc", "a", "", "-web", "b"}, Outcome::Run, {.ipc = "a"}, ""},
      {"stops at a lone dash", {"-ipc", "a", "-", "-web", "b"}, Outcome::Run, {.ipc = "a"}, ""},
      {"stops at --", {"-ipc", "a", "--", "-web", "b", "-bogus"}, Outcome::Run, {.ipc = "a"}, ""},
      {"word first", {"run", "-bogus"}, Outcome::Run, defaults, ""},
      // The port's number forms.
      {"decimal", {"-port", "8080"}, Outcome::Run, port(8080), ""},
      {"zero", {"-port", "0"}, Outcome::Run, port(0), ""},
      {"double zero", {"-port", "00"}, Outcome::Run, port(0), ""},
      {"minus zero", {"-port", "-0"}, Outcome::Run, port(0), ""},
      {"plus sign", {"-port", "+5"}, Outcome::Run, port(5), ""},
      {"negative passes the parser", {"-port", "-5"}, Outcome::Run, port(-5), ""},
      {"above 65535 passes the parser", {"-port", "70000"}, Outcome::Run, port(70000), ""},
      {"hex", {"-port", "0x1F"}, Outcome::Run, port(31), ""},
      {"hex upper prefix", {"-port", "0X1f"}, Outcome::Run, port(31), ""},
      {"negative hex", {"-port", "-0x10"}, Outcome::Run, port(-16), ""},
      {"binary", {"-port", "0b101"}, Outcome::Run, port(5), ""},
      {"binary upper prefix", {"-port", "0B11"}, Outcome::Run, port(3), ""},
      {"octal prefix", {"-port", "0o17"}, Outcome::Run, port(15), ""},
      {"octal upper prefix", {"-port", "0O17"}, Outcome::Run, port(15), ""},
      {"leading zero octal", {"-port", "0755"}, Outcome::Run, port(493), ""},
      {"underscores between digits", {"-port", "1_000_0"}, Outcome::Run, port(10000), ""},
      {"underscore after a prefix", {"-port", "0x_1f"}, Outcome::Run, port(31), ""},
      {"underscore after a leading zero", {"-port", "0_7"}, Outcome::Run, port(7), ""},
      {"largest", {"-port", "9223372036854775807"}, Outcome::Run, port(INT64_MAX), ""},
      {"smallest", {"-port", "-9223372036854775808"}, Outcome::Run, port(INT64_MIN), ""},
      {"smallest in hex", {"-port", "-0x8000000000000000"}, Outcome::Run, port(INT64_MIN), ""},
      // Help, alone on standard error with status 0.
      {"-h", {"-h"}, Outcome::Help, defaults, ""},
      {"--h", {"--h"}, Outcome::Help, defaults, ""},
      {"-help", {"-help"}, Outcome::Help, defaults, ""},
      {"--help", {"--help"}, Outcome::Help, defaults, ""},
      {"help with a value", {"-help=no"}, Outcome::Help, defaults, ""},
      {"h with an empty value", {"--h="}, Outcome::Help, defaults, ""},
      {"help after options", {"-ipc", "a", "-h", "-bogus"}, Outcome::Help, defaults, ""},
      // Malformed command lines.
      {"three dashes", {"---ipc", "a"}, Outcome::Error, {}, "bad flag syntax: ---ipc"},
      {"equals first", {"-=a"}, Outcome::Error, {}, "bad flag syntax: -=a"},
      {"two dashes then equals", {"--=a"}, Outcome::Error, {}, "bad flag syntax: --=a"},
      {"undefined", {"-bogus"}, Outcome::Error, {}, "flag provided but not defined: -bogus"},
      {"undefined after two dashes with a value",
       {"--bogus=1"},
       Outcome::Error,
       {},
       "flag provided but not defined: -bogus"},
      {"names are case-sensitive", {"-IPC", "a"}, Outcome::Error, {}, "flag provided but not defined: -IPC"},
      {"undefined before help",
       {"-bogus", "-h"},
       Outcome::Error,
       {},
       "flag provided but not defined: -bogus"},
      {"undefined after good options",
       {"-ipc", "a", "-x"},
       Outcome::Error,
       {},
       "flag provided but not defined: -x"},
      {"missing value", {"-web", "w", "-ipc"}, Outcome::Error, {}, "flag needs an argument: -ipc"},
      {"missing value after two dashes", {"--port"}, Outcome::Error, {}, "flag needs an argument: -port"},
      // Bad port texts.
      {"empty port", {"-port="}, Outcome::Error, {}, "invalid value \"\" for flag -port: parse error"},
      {"word", {"--port", "http"}, Outcome::Error, {}, "invalid value \"http\" for flag -port: parse error"},
      {"8 in octal",
       {"-port", "08080"},
       Outcome::Error,
       {},
       "invalid value \"08080\" for flag -port: parse error"},
      {"bare hex prefix",
       {"-port", "0x"},
       Outcome::Error,
       {},
       "invalid value \"0x\" for flag -port: parse error"},
      {"2 in binary",
       {"-port", "0b2"},
       Outcome::Error,
       {},
       "invalid value \"0b2\" for flag -port: parse error"},
      {"g in hex",
       {"-port", "0x1g"},
       Outcome::Error,
       {},
       "invalid value \"0x1g\" for flag -port: parse error"},
      {"sign alone", {"-port", "+"}, Outcome::Error, {}, "invalid value \"+\" for flag -port: parse error"},
      {"two signs",
       {"-port", "--5"},
       Outcome::Error,
       {},
       "invalid value \"--5\" for flag -port: parse error"},
      {"space", {"-port", " 1"}, Outcome::Error, {}, "invalid value \" 1\" for flag -port: parse error"},
      {"fraction", {"-port", "1.0"}, Outcome::Error, {}, "invalid value \"1.0\" for flag -port: parse error"},
      {"leading underscore",
       {"-port", "_1"},
       Outcome::Error,
       {},
       "invalid value \"_1\" for flag -port: parse error"},
      {"trailing underscore",
       {"-port", "1_"},
       Outcome::Error,
       {},
       "invalid value \"1_\" for flag -port: parse error"},
      {"double underscore",
       {"-port", "1__0"},
       Outcome::Error,
       {},
       "invalid value \"1__0\" for flag -port: parse error"},
      {"underscore alone after prefix",
       {"-port", "0x_"},
       Outcome::Error,
       {},
       "invalid value \"0x_\" for flag -port: parse error"},
      {"too large",
       {"-port", "9223372036854775808"},
       Outcome::Error,
       {},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {"too small",
       {"-port", "-9223372036854775809"},
       Outcome::Error,
       {},
       "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {"too large in hex",
       {"-port", "0x10000000000000000"},
       Outcome::Error,
       {},
       "invalid value \"0x10000000000000000\" for flag -port: value out of range"},
      {"overflow met before the bad byte",
       {"-port", "99999999999999999999x"},
       Outcome::Error,
       {},
       "invalid value \"99999999999999999999x\" for flag -port: value out of range"},
      {"bad byte met before the range",
       {"-port", "9223372036854775808x"},
       Outcome::Error,
       {},
       "invalid value \"9223372036854775808x\" for flag -port: parse error"},
      {"quoted like the log",
       {"-port", "a\"b\\\n\x01\xff"},
       Outcome::Error,
       {},
       "invalid value \"a\\\"b\\\\\\n\\x01\\xff\" for flag -port: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = parseCommandLine("./bin/pagebridge", c.args);
    // A wrong outcome ends the whole test here, because the checks below would read fields that
    // belong to another outcome.
    ASSERT_EQ(cl.outcome, c.outcome);
    switch (c.outcome) {
      case Outcome::Run:
        EXPECT_EQ(cl.options.port, c.want.port);
        EXPECT_EQ(cl.options.ipc, c.want.ipc);
        EXPECT_EQ(cl.options.web, c.want.web);
        EXPECT_EQ(cl.options.version, c.want.version);
        // A run prints nothing from the parser, so the output must be empty and not merely lack an
        // error.
        EXPECT_EQ(cl.output, "");
        EXPECT_EQ(cl.exitStatus, 0);
        break;
      case Outcome::Help:
        // Help gives the bare listing with status 0; no message line comes before it, even when
        // -help was given a value.
        EXPECT_EQ(cl.output, kUsage);
        EXPECT_EQ(cl.exitStatus, 0);
        break;
      case Outcome::Error:
        // The message and the listing are joined by a single newline. Comparing the whole text
        // also shows that the first error is the one reported.
        EXPECT_EQ(cl.output, c.message + "\n" + kUsage);
        // Status 2 sets a malformed command line apart from a request for help, which prints the
        // same listing but exits with 0.
        EXPECT_EQ(cl.exitStatus, 2);
        break;
    }
  }
}

}  // namespace
}  // namespace pb
