// Names of the files in the folder shared with the plugin, and the creation of
// the folders the helper needs there.
#pragma once

#include <string>
#include <string_view>

#include "process/result.h"

namespace pb {

// Created by the helper at start, filled by the plugin, served under /renders/.
inline constexpr std::string_view kRendersDir = "renders";
// Written by the helper: {"pid":N,"port":P} once the listener is open.
inline constexpr std::string_view kReadyFile = "helper-ready.json";
// Written by the helper every second: {"count":N,"pid":N}.
inline constexpr std::string_view kAliveFile = "helper-alive.json";
// Written by the plugin: {"ts_ms":N}.
inline constexpr std::string_view kHeartbeatFile = "heartbeat.json";
// Written by the plugin, served to the page unchanged.
inline constexpr std::string_view kStateFile = "state.json";

// Creates the folder `path` and its missing parents with mode 0755 (less the
// umask); an existing folder is fine. An element in the way that is no folder
// gives "mkdir ELEMENT: not a directory", naming that element.
Status makeFolders(const std::string& path);

}  // namespace pb
