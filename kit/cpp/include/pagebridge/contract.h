// The names and JSON forms of the folder shared by the helper and the plugin,
// and the times each side keeps the other to, in the one place both sides take
// them from: the helper includes this header to write its files and watch the
// heartbeat, the plugin kits to read them and beat. Header-only, no dependency.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pb {

// Created by the helper at start (the kit creates it first), filled by the
// plugin, served under /renders/.
inline constexpr std::string_view kRendersDir = "renders";
// Written by the helper: {"pid":N,"port":P} once the listener is open.
inline constexpr std::string_view kReadyFile = "helper-ready.json";
// Written by the helper every second: {"count":N,"pid":P}.
inline constexpr std::string_view kAliveFile = "helper-alive.json";
// Written by the plugin: {"ts_ms":N}.
inline constexpr std::string_view kHeartbeatFile = "heartbeat.json";
// Written by the plugin, served to the page unchanged.
inline constexpr std::string_view kStateFile = "state.json";
// Held locked (flock) by the plugin kit for as long as a bridge uses the
// folder, so that two plugins never share one; it holds the locker's pid in
// decimal. The helper ignores it.
inline constexpr std::string_view kLockFile = "plugin.lock";
// A name with this ending is a write under way, never complete.
inline constexpr std::string_view kTempSuffix = ".tmp";

// Members of the helper's and the plugin's files.
inline constexpr std::string_view kPidKey = "pid";              // ready and alive files: the helper's pid
inline constexpr std::string_view kPortKey = "port";            // ready file: the port it listens on
inline constexpr std::string_view kCountKey = "count";          // alive file: one higher each write
inline constexpr std::string_view kHeartbeatTimeKey = "ts_ms";  // heartbeat: ms since the epoch

// Liveness, both ways. Every side takes its times from here.
// The helper rewrites its alive file this often.
inline constexpr std::chrono::seconds kAlivePeriod{1};
// The page hears that the plugin is not alive once the heartbeat is older than this.
inline constexpr std::chrono::seconds kPluginSilence{3};
// The helper ends itself once the heartbeat is older than this, or has been
// unreadable for longer than this since it was last read.
inline constexpr std::chrono::seconds kHeartbeatStaleLimit{10};
// The helper ends itself when no readable heartbeat has come this long after its start.
inline constexpr std::chrono::seconds kFirstHeartbeatLimit{20};
// The helper says once that no heartbeat file exists yet this long after its start.
inline constexpr std::chrono::seconds kMissingHeartbeatNotice{5};
// The kit rewrites the heartbeat this often.
inline constexpr std::chrono::milliseconds kHeartbeatPeriod{500};
// The kit reports the helper hung once its alive count has not moved for this long.
inline constexpr std::chrono::seconds kAliveStall{5};

// Request files: kRequestPrefix + request id + kRequestSuffix, the id being
// "<wall-clock ns>-<sequence number, at least kRequestSeqDigits digits>".
inline constexpr std::string_view kRequestPrefix = "req-";
inline constexpr std::string_view kRequestSuffix = ".json";
inline constexpr size_t kRequestSeqDigits = 6;
// Members of a request file that the helper sets itself; every other member is
// a query parameter of the action.
inline constexpr std::string_view kRequestIdKey = "id";
inline constexpr std::string_view kRequestActionKey = "action";

// The request id of the action numbered `seq`, accepted at `wallNanos`.
inline std::string requestId(int64_t wallNanos, uint64_t seq) {
  char id[48];
  std::snprintf(id, sizeof id, "%lld-%0*llu", static_cast<long long>(wallNanos),
                static_cast<int>(kRequestSeqDigits), static_cast<unsigned long long>(seq));
  return id;
}

// The name of the request file holding the action with id `id`.
inline std::string requestFileName(std::string_view id) {
  std::string name(kRequestPrefix);
  name.append(id).append(kRequestSuffix);
  return name;
}

// The helper's ready file: {"pid":N,"port":P}.
inline std::string readyJson(int64_t pid, int64_t port) {
  return "{\"" + std::string(kPidKey) + "\":" + std::to_string(pid) + ",\"" + std::string(kPortKey) +
         "\":" + std::to_string(port) + "}";
}

// The helper's alive file: {"count":N,"pid":P}.
inline std::string aliveJson(int64_t count, int64_t pid) {
  return "{\"" + std::string(kCountKey) + "\":" + std::to_string(count) + ",\"" + std::string(kPidKey) +
         "\":" + std::to_string(pid) + "}";
}

// The plugin's heartbeat: {"ts_ms":N}, N whole milliseconds since the epoch.
inline std::string heartbeatJsonOfMillis(int64_t tsMs) {
  return "{\"" + std::string(kHeartbeatTimeKey) + "\":" + std::to_string(tsMs) + "}";
}

}  // namespace pb
