// Signals as the helper and the plugins use them: the signals that ask a
// process to end, the broken pipe, waits that a signal cuts short, and threads
// that take no signals so that they reach the process's own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace pb {

// Interrupt (a terminal's Ctrl-C), terminate and hang-up: from now on each
// calls `handler` with its number, on whichever thread takes it. A call under
// way on that thread is cut short rather than resumed, so that a wait ends.
// `handler` may do only what a signal handler may.
void onStopSignals(void (*handler)(int));

// From now on a write to a pipe or socket whose reader has gone fails with an
// error instead of ending the process.
void ignoreBrokenPipe();

// The system's description of signal number `signal` ("Terminated").
std::string signalDescription(int signal);

// Sleeps until the monotonic clock of systemClock() reaches `monotonicNanos`
// (at once when it has), or until a signal handler has run on this thread.
void sleepUntilSignalOr(int64_t monotonicNanos);

// Runs `body` on a new thread that blocks every signal from its start, so that
// signals go to the process's other threads (and a signal meant to end their
// wait is not spent on it). A non-empty `name` (at most 15 bytes) names the
// thread, as top -H and debuggers show it, where the system lets a thread be
// named.
std::thread startThreadTakingNoSignals(std::function<void()> body, const char* name = "");

}  // namespace pb
