// The helper's command line: four options (-ipc, -port, -version, -web), one or
// two leading dashes, "=" or the next argument as the value, help with -h/-help.
#pragma once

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
  Options options;
  // For Help: the usage listing; for Error: the message line, then the usage
  // listing. Written to standard error as is, without a timestamp.
  std::string output;
  int exitStatus = 0;  // 0 for Run and Help, 2 for Error
};

// Parses the arguments after the program name; `program` is argv[0] as invoked.
CommandLine parseCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace pb
