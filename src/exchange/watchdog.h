// The heartbeat watchdog: once a second it reads the plugin's heartbeat and ends
// the helper when the plugin never showed up, went quiet, or left a stale time,
// so that no helper outlives its plugin.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "process/clock.h"

namespace pb {

// The watchdog's decisions, one per tick, free of clocks and files.
// Waiting for the first readable heartbeat, it ends the process at a tick with
// none more than 20 s after start; once one has been read, at a tick whose
// heartbeat is more than 10 s old, or with none for more than 10 s since the
// last tick that read one. All comparisons are strict.
class Watchdog {
 public:
  struct Decision {
    bool exit = false;
    std::string line;  // the log line to write before exiting
  };

  explicit Watchdog(int64_t startMonotonicNanos) : start_(startMonotonicNanos) {}

  // `ageSeconds` is the heartbeat's age (negative: none readable, or one from
  // the future); `monotonicNowNanos` the time of this tick.
  Decision tick(double ageSeconds, int64_t monotonicNowNanos);

 private:
  int64_t start_;
  bool seenReadable_ = false;  // waiting for the first readable heartbeat until set
  int64_t lastReadable_ = 0;   // the last tick that read one
};

// Called with each tick's heartbeat age (as heartbeatAgeSeconds gives it), so
// that others learn what the watchdog read without reading the file again.
using HeartbeatReadings = std::function<void(double ageSeconds)>;

// The watchdog task: ticks once a second from now, reads the heartbeat in
// `ipcDir`, hands the age to `onReading` and, when the Watchdog decides so, logs
// its line and ends the process at once with status 0, without any clean-up.
[[noreturn]] void watchHeartbeat(const std::string& ipcDir, StartTime startTime,
                                 const Clock& clock = systemClock(), Sleeper& sleeper = systemSleeper(),
                                 const HeartbeatReadings& onReading = {});

}  // namespace pb
