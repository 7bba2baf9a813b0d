// The helper's command line: four options (-ipc, -port, -version, -web), one or
// two leading dashes, "=" or the next argument as the value, help with -h/-help,
// errors followed by the usage listing.
#pragma once

#include <pagebridge/base/result.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pb {

struct Options {
  int64_t port = 9423;
  std::string ipc;
  std::string web;
  std::string version = "(unknown)";
};

struct CommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;  // meaningful for Run only
  // For Help: the usage listing; for Error: the message line, then the usage
  // listing; empty for Run. Written to standard error as is, without a timestamp.
  std::string output;
  int exitStatus = 0;  // 0 for Run and Help, 2 for Error
};

// Parses the arguments after the program name; `program` is argv[0] as invoked.
// Parsing stops quietly at the first argument that is not an option (a word, "",
// "-") and at "--"; whatever follows is ignored.
CommandLine parseCommandLine(std::string_view program, const std::vector<std::string>& args);

// "Usage of PROGRAM:\n" and two lines per option, in byte order of the names.
std::string usageText(std::string_view program);

// A signed 64-bit integer with an optional sign and an automatic base: 0x/0X hex,
// 0b/0B binary, 0o/0O or a bare leading 0 octal, else decimal; underscores only
// between digits or right after a base prefix. Errors read "parse error" or
// "value out of range": the first fault met reading left to right, with the
// underscore placement judged after the digits and the signed range last.
Result<int64_t> parseAutoBaseInt(std::string_view text);

}  // namespace pb
