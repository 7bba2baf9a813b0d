// The helper's alive beacon: helper-alive.json in the shared folder, rewritten
// once a second with a growing count, tells the plugin that the helper runs.
#pragma once

#include <pagebridge/base/clock.h>

#include <cstdint>
#include <string>

namespace pb {

// Writes {"count":COUNT,"pid":PID} to the alive file atomically; a failure is
// logged ("alive file failed: ...") and left to the next call.
void writeAlive(const std::string& ipcDir, int64_t count);

// The alive task: waits for each tick of `ticker` and writes the alive file with
// the counts 2, 3, … (start-up writes 1). Runs `ticks` times, or for ever when
// `ticks` is negative.
void keepWritingAlive(const std::string& ipcDir, PeriodicTicker& ticker, int64_t ticks);

// The alive task of the process: one write a second, for ever.
[[noreturn]] void keepWritingAlive(const std::string& ipcDir);

}  // namespace pb
