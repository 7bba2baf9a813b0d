// The heartbeat watchdog: once a second it reads the plugin's heartbeat and ends
// the helper when the plugin never showed up, went quiet, or left a stale time,
// so that no helper outlives its plugin.
#pragma once

#include <pagebridge/base/clock.h>

#include <cstdint>
#include <functional>
#include <string>

#include "exchange/heartbeat.h"

namespace pb {

// The watchdog's decisions, one per tick, free of clocks and files.
// Waiting for the first readable heartbeat, it ends the process at a tick with
// none more than kFirstHeartbeatLimit (20 s) after start; once one has been
// read, at a tick whose heartbeat is more than kHeartbeatStaleLimit (10 s) old,
// or with none for more than that since the last tick that read one. All
// comparisons are strict. While waiting, the first tick more than
// kMissingHeartbeatNotice (5 s) after start says how long the plugin has left
// to write one, if it finds no heartbeat file at all. The figures are the
// contract's (pagebridge/contract.h).
class Watchdog {
 public:
  struct Decision {
    bool exit = false;
    std::string line;  // the log line to write (before exiting, when exit); "" for none
  };

  explicit Watchdog(int64_t startMonotonicNanos) : start_(startMonotonicNanos) {}

  // `reading` is this tick's look at the heartbeat (a negative age: none
  // readable, or one from the future; no problem with none: no file);
  // `monotonicNowNanos` the time of this tick.
  Decision tick(const HeartbeatReading& reading, int64_t monotonicNowNanos);

 private:
  int64_t start_;
  bool seenReadable_ = false;  // waiting for the first readable heartbeat until set
  bool warned_ = false;        // the waiting has been told of, or needed no telling
  int64_t lastReadable_ = 0;   // the last tick that read one
};

// Tells the plugin's author that heartbeat.json exists but cannot be used, and
// why, before the watchdog gives up on it: one line when the reason changes,
// one when the file is usable again. A missing file changes nothing.
class HeartbeatProblems {
 public:
  // The line to log for this tick's reading; "" for none.
  std::string note(const HeartbeatReading& reading);

 private:
  std::string shown_;  // the reason last logged; "" while usable or before any
};

// Called with each tick's heartbeat age (as heartbeatAgeSeconds gives it), so
// that others learn what the watchdog read without reading the file again.
using HeartbeatReadings = std::function<void(double ageSeconds)>;

// The watchdog task: ticks once a second from now, reads the heartbeat in
// `ipcDir`, logs what HeartbeatProblems notes, hands the age to `onReading`
// and logs the Watchdog's line; when it decides so, ends the process at once
// with status 0, without any clean-up.
[[noreturn]] void watchHeartbeat(const std::string& ipcDir, StartTime startTime,
                                 const Clock& clock = systemClock(), Sleeper& sleeper = systemSleeper(),
                                 const HeartbeatReadings& onReading = {});

}  // namespace pb
