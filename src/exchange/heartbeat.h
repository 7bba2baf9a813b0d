// The plugin's heartbeat as the helper reads it: heartbeat.json in the shared
// folder holds {"ts_ms": <milliseconds since the Unix epoch>}; its age tells the
// watchdog whether the plugin is still there.
#pragma once

#include <pagebridge/base/clock.h>
#include <pagebridge/base/result.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pb {

struct HeartbeatRecord {
  int64_t TimeMs = 0;  // from the member ts_ms
};

// Decodes `text` into `record`. The whole text must be valid JSON; a top-level
// null leaves the record as it is, any other non-object is an error. Members
// whose unescaped name equals "ts_ms" exactly or under simple case folding are
// applied in order: an integer within 64 bits (-0 is 0) is stored, null is
// skipped, anything else (fraction, exponent, out of range, string, boolean,
// object, array) is an error. Decoding goes on after an error; the first one is
// returned, with the record holding whatever the valid members stored.
Status decodeHeartbeat(std::string_view text, HeartbeatRecord& record);

// Seconds from the instant `timeMs` after the epoch to `wallNowNanos`, as the
// whole seconds plus the remaining nanoseconds / 1e9; negative for a heartbeat
// in the future. Exact for every 64-bit `timeMs`, without overflow.
double heartbeatAge(int64_t timeMs, int64_t wallNowNanos);

// One look at the heartbeat file: its age, and why it cannot be used.
struct HeartbeatReading {
  double ageSeconds = -1;  // negative: none usable (the heartbeat's own age when it lies in the future)
  std::string problem;     // why an existing file cannot be used; "" when usable or missing
};

// Reads heartbeat.json in `ipcDir`. A missing file (or shared folder) has no
// problem; one that exists but cannot be used names why, without any value
// from the file: the system's reason it cannot be read ("permission denied"),
// "a link owned by another user" (not followed, see shared_open.h),
// "not a regular file", "too large" (over 64 KiB, read no further),
// "not valid JSON: …", "not a JSON object",
// "\"ts_ms\" is not an integer", "\"ts_ms\" is out of range",
// "\"ts_ms\" is missing, null or 0", "\"ts_ms\" is in the future".
HeartbeatReading readHeartbeat(const std::string& ipcDir, const Clock& clock = systemClock());

// The age of the heartbeat in `ipcDir`, or -1 when there is no readable one:
// the file is missing, unreadable, not a regular file or too large, fails to
// decode, or holds no time (ts_ms absent, null or 0).
double heartbeatAgeSeconds(const std::string& ipcDir, const Clock& clock = systemClock());

}  // namespace pb
