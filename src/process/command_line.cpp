#include "process/command_line.h"

namespace pb {

// Provisional: replaced by the full parser.
CommandLine parseCommandLine(std::string_view, const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    std::string name = args[i];
    while (!name.empty() && name[0] == '-') name.erase(0, 1);
    if (name == "ipc") cl.options.ipc = args[i + 1];
    if (name == "web") cl.options.web = args[i + 1];
    if (name == "version") cl.options.version = args[i + 1];
    if (name == "port") cl.options.port = std::stoll(args[i + 1]);
  }
  return cl;
}

}  // namespace pb
