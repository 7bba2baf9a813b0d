// The plugin's heartbeat: heartbeat.json {"ts_ms":<now>} in the shared folder,
// rewritten atomically on a thread of its own. The helper ends itself when the
// heartbeat goes stale (older than 10 s), so stopping it lets the helper go.
#pragma once

#include <pagebridge/clock.h>
#include <pagebridge/result.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pb::kit {

// The heartbeat file's bytes for wall-clock time `wallNanos`: {"ts_ms":N}.
std::string heartbeatJson(int64_t wallNanos);

// Writes the heartbeat file once, stamped with `clock`'s wall time.
Status writeHeartbeat(const std::string& ipcDir, const Clock& clock);

// The name the heartbeat thread carries (as top -H and debuggers show it).
inline constexpr const char* kHeartbeatThreadName = "pb-heartbeat";

class HeartbeatWriter {
 public:
  // `onError` is called on the heartbeat thread for the first failed write of
  // each run of failures (not for every tick); it may be empty.
  HeartbeatWriter(std::string ipcDir, std::chrono::milliseconds period, const Clock& clock,
                  std::function<void(const Error&)> onError);
  ~HeartbeatWriter();  // stops
  HeartbeatWriter(const HeartbeatWriter&) = delete;
  HeartbeatWriter& operator=(const HeartbeatWriter&) = delete;

  // Writes the first beat on the calling thread (returning its error, with no
  // thread started), then beats every period on a new thread, which blocks
  // every signal.
  Status start();
  // Stops the thread; no beat is written after this returns. Idempotent.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void loop();

  std::string ipcDir_;
  std::chrono::milliseconds period_;
  const Clock& clock_;
  std::function<void(const Error&)> onError_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pb::kit
