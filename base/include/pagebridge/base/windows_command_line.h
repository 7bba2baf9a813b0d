// The one text a Windows program is started with: its name and arguments
// quoted so that the C runtime's and CommandLineToArgvW's reading of the line
// gives each argument back unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pb {

// `argument` as it must stand on a Windows command line: unchanged when it is
// not empty and holds no space, tab, line end or double quote; else between
// double quotes, each quote preceded by a backslash, and the backslashes
// before a quote or the closing quote doubled.
std::string quoteWindowsArgument(std::string_view argument);

// `program` between double quotes (a file name holds none), then each of
// `args` quoted as above, separated by single spaces.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace pb
