// Names of the files in the folder shared with the plugin.
#pragma once

#include <string>
#include <string_view>

#include "process/result.h"

namespace pb {

inline constexpr std::string_view kRendersDir = "renders";
inline constexpr std::string_view kReadyFile = "helper-ready.json";
inline constexpr std::string_view kAliveFile = "helper-alive.json";
inline constexpr std::string_view kHeartbeatFile = "heartbeat.json";
inline constexpr std::string_view kStateFile = "state.json";

// Creates `path` and its missing parents with mode 0755; an existing folder is fine.
// Errors read "mkdir PATH: not a directory".
Status makeFolders(const std::string& path);

}  // namespace pb
