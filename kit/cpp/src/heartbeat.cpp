#include <pagebridge/base/signals.h>
#include <pagebridge/contract.h>
#include <pagebridge/heartbeat.h>

#include "file_io.h"

namespace pb::kit {

std::string heartbeatJson(int64_t wallNanos) {
  // Floor division, so that a time before the epoch still rounds down.
  int64_t ms = wallNanos / 1000000 - (wallNanos % 1000000 < 0 ? 1 : 0);
  return heartbeatJsonOfMillis(ms);
}

Status writeHeartbeat(const std::string& ipcDir, const Clock& clock) {
  return writeAtomically(childPath(ipcDir, kHeartbeatFile), heartbeatJson(clock.wallNanos()));
}

HeartbeatWriter::HeartbeatWriter(std::string ipcDir, std::chrono::milliseconds period, const Clock& clock,
                                 std::function<void(const Error&)> onError)
    : ipcDir_(std::move(ipcDir)), period_(period), clock_(clock), onError_(std::move(onError)) {}

HeartbeatWriter::~HeartbeatWriter() {
  stop();
}

Status HeartbeatWriter::start() {
  if (running()) return Ok{};
  Status first = writeHeartbeat(ipcDir_, clock_);
  if (!first) return first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }
  // The plugin's own threads take its signals; named, so that a look at the
  // plugin's threads (top -H, a debugger) tells this one apart.
  thread_ = startThreadTakingNoSignals([this] { loop(); }, kHeartbeatThreadName);
  return Ok{};
}

void HeartbeatWriter::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HeartbeatWriter::loop() {
  bool failing = false;
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    // Written under the lock so that stop() cannot return while a beat is in flight.
    Status beat = writeHeartbeat(ipcDir_, clock_);
    if (!beat && !failing && onError_) onError_(beat.error());
    failing = !beat;
  }
}

}  // namespace pb::kit
