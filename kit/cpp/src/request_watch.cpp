/*
 * Waits for request files to arrive in the shared folder by wrapping a folder watch. arm() starts
 * the watch, wait() turns a relative time-out into a deadline and translates the outcome, and
 * interrupt() is passed straight on.
 */
#include <pagebridge/request_queue.h>
#include <pagebridge/request_watch.h>

#include <cstdint>

namespace pb::kit {
namespace {

// The deadline `timeout` from now on `clock`, saturated rather than overflowing.
int64_t deadlineAfter(std::chrono::milliseconds timeout, const Clock& clock) {
  // A quarter of the 64-bit range in nanoseconds, about 73 years, leaves room to add the clock's
  // reading. A negative time-out becomes 0, a deadline of now.
  constexpr int64_t kFarMillis = INT64_MAX / 4 / 1'000'000;
  const int64_t millis = timeout.count() < 0            ? 0
                         : timeout.count() > kFarMillis ? kFarMillis
                                                        : timeout.count();
  return clock.monotonicNanos() + millis * 1'000'000;
}

}  // namespace

// The name filter is the parser RequestQueue lists with, so both agree on what counts as a
// request.
RequestWatch::RequestWatch(std::string ipcDir, Mode mode, std::chrono::milliseconds pollEvery)
    : watch_(watchArrivals(
          std::move(ipcDir), [](std::string_view name) { return parseRequestName(name).has_value(); },
          std::chrono::nanoseconds(pollEvery).count(),
          mode == Mode::timedOnly ? WatchHow::timedOnly : WatchHow::notifiedOrTimed)) {}

RequestWatch::~RequestWatch() = default;

void RequestWatch::arm() {
  watch_->start();
}

RequestWatch::Wake RequestWatch::wait(std::chrono::milliseconds timeout) {
  switch (watch_->wait(deadlineAfter(timeout, systemClock()))) {
    case FolderWatch::Wake::change:
      return Wake::look;
    case FolderWatch::Wake::timeout:
      return Wake::timeout;
    case FolderWatch::Wake::interrupted:
      break;
  }
  return Wake::interrupted;
}

void RequestWatch::interrupt() {
  watch_->interrupt();
}

}  // namespace pb::kit
