/*
 * Turns regular looks at the plugin's heartbeat into log lines and, in the end, into the exit of
 * the process. Each pass of the loop takes one reading and hands it to the problem notes, then the
 * callback, then the decision, so the reason a file is unusable is logged before an exit in the
 * same pass. The decision has two phases: silence is measured from the start time until a
 * heartbeat is readable, and from the last readable tick after that. Both phases rest on state
 * kept from tick to tick.
 */
#include "exchange/watchdog.h"

#include <pagebridge/contract.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "exchange/heartbeat.h"
#include "process/log.h"

namespace pb {
namespace {

constexpr int64_t kFirstHeartbeatNanos = std::chrono::nanoseconds(kFirstHeartbeatLimit).count();
// No heartbeat file by then is worth a word: most likely the plugin is not
// writing one at all.
constexpr int64_t kMissingHeartbeatNoticeNanos = std::chrono::nanoseconds(kMissingHeartbeatNotice).count();
constexpr double kMaxSilenceSeconds = std::chrono::duration<double>(kHeartbeatStaleLimit).count();

Watchdog::Decision exitWith(const char* format, ...) __attribute__((format(printf, 1, 2)));

Watchdog::Decision exitWith(const char* format, ...) {
  Watchdog::Decision d{true, ""};
  va_list args;
  va_start(args, format);
  // The measuring call uses up `args`, so the writing call needs a copy taken beforehand.
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, format, args);
  std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);
  va_end(args);
  d.line = std::move(line);
  return d;
}

}  // namespace

Watchdog::Decision Watchdog::tick(const HeartbeatReading& reading, int64_t monotonicNowNanos) {
  const double ageSeconds = reading.ageSeconds;
  if (ageSeconds >= 0) {
    // Set before the age is judged, so a stale file ends the waiting phase too: a first heartbeat
    // 11 s old exits at once, whatever is left of the 20 s.
    seenReadable_ = true;
    lastReadable_ = monotonicNowNanos;
    if (ageSeconds > kMaxSilenceSeconds)
      return exitWith("plugin heartbeat is %.0f s old: exiting", ageSeconds);
    return {};
  }
  if (!seenReadable_) {
    if (monotonicNowNanos - start_ > kFirstHeartbeatNanos) {
      return exitWith("no heartbeat from the plugin after %lld s: exiting",
                      static_cast<long long>(kFirstHeartbeatLimit.count()));
    }
    if (!warned_ && monotonicNowNanos - start_ > kMissingHeartbeatNoticeNanos) {
      // Set even when the notice is withheld below, so a file that is unusable now and missing
      // later does not bring it out late.
      warned_ = true;
      // A file that exists but cannot be used has been reported with its reason already.
      if (reading.problem.empty()) {
        return {false, "no " + std::string(kHeartbeatFile) + " yet: exiting in " +
                           std::to_string((kFirstHeartbeatLimit - kMissingHeartbeatNotice).count()) +
                           " s unless one comes"};
      }
    }
    return {};
  }
  // Counts from the tick that read the heartbeat, not from the time it held: one already 9 s old
  // at that tick still leaves over 10 s of unreadable ticks before the exit.
  const double gap = secondsOf(monotonicNowNanos - lastReadable_);
  if (gap > kMaxSilenceSeconds) return exitWith("no readable heartbeat for %.0f s: exiting", gap);
  return {};
}

std::string HeartbeatProblems::note(const HeartbeatReading& reading) {
  if (!reading.problem.empty()) {
    // A missing file leaves `shown_` alone, so the same reason coming back after a gap is not
    // logged twice.
    if (reading.problem == shown_) return "";
    shown_ = reading.problem;
    return std::string(kHeartbeatFile) + " unusable: " + shown_;
  }
  if (reading.ageSeconds < 0 || shown_.empty()) return "";  // missing, or nothing to take back
  shown_.clear();
  return std::string(kHeartbeatFile) + " usable again";
}

void watchHeartbeat(const std::string& ipcDir, StartTime startTime, const Clock& clock, Sleeper& sleeper,
                    const HeartbeatReadings& onReading) {
  Watchdog watchdog(startTime.monotonicNanos);
  HeartbeatProblems problems;
  PeriodicTicker ticker(kNanosPerSecond, clock, sleeper);
  for (;;) {
    ticker.wait();
    const HeartbeatReading reading = readHeartbeat(ipcDir, clock);
    if (const std::string line = problems.note(reading); !line.empty()) logf("%s", line.c_str());
    if (onReading) onReading(reading.ageSeconds);
    Watchdog::Decision d = watchdog.tick(reading, clock.monotonicNanos());
    if (d.exit) logfAndExit(0, "%s", d.line.c_str());
    if (!d.line.empty()) logf("%s", d.line.c_str());
  }
}

}  // namespace pb
