// The plugin's side of pagebridge in one object: starts the helper, keeps the
// heartbeat going, publishes renders and state, hands over the page's actions
// in order, and tells when the helper has gone.
//
//   pb::kit::BridgeOptions o{.helperPath = ..., .webDir = ..., .ipcDir = ...};
//   auto bridge = pb::kit::Bridge::start(o);          // helper listening, heartbeat on
//   auto name = bridge.value()->writeRender(svg, ".svg");
//   bridge.value()->publishState(stateJsonNaming(name));
//   bridge.value()->takeRequests(apply, report);      // from the plugin's own loop
//   if (auto gone = bridge.value()->checkHelper()) { /* *gone says why */ }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "alive_watch.h"
#include "heartbeat.h"
#include "helper_launch.h"
#include "process/clock.h"
#include "process/result.h"
#include "request_queue.h"

namespace pb::kit {

struct BridgeOptions {
  std::string helperPath;           // the pagebridge binary
  std::string webDir;               // the page's folder, served at "/"
  std::string ipcDir;               // the shared folder (created when missing)
  std::string version = "(unknown)";  // the plugin's build, for the helper's log
  int port = 0;                     // 0: the system picks a free port
  int logFd = -1;                   // the helper's standard output and error; -1: the plugin's
  std::chrono::milliseconds heartbeatPeriod{500};
  std::chrono::milliseconds readyTimeout{10000};
  // The helper counts as gone when its alive count has not moved for this long.
  std::chrono::milliseconds aliveStall{5000};
  const Clock* clock = &systemClock();
  // Called on the heartbeat thread when heartbeat writes start failing.
  std::function<void(const Error&)> onHeartbeatError;
};

class Bridge {
 public:
  // Creates the shared folder and its renders folder, drops request files left
  // by an earlier run, starts the heartbeat, starts the helper and waits for its
  // ready file. On failure nothing keeps running (a started helper is ended).
  static Result<std::unique_ptr<Bridge>> start(BridgeOptions options);

  ~Bridge();  // stop(), then ends the helper if it still runs
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int port() const { return port_; }
  pid_t helperPid() const { return pid_; }
  // "http://127.0.0.1:PORT/", the page's address.
  std::string url() const;
  const std::string& rendersDir() const { return rendersDir_; }

  // Writes a render under its content-derived name and returns the name, to be
  // named in the state that is published next (render first, then state).
  Result<std::string> writeRender(std::string_view bytes, std::string_view extension);
  // Replaces state.json atomically; the page gets these bytes unchanged.
  Status publishState(std::string_view json);

  // Hands every pending action to `handle` in sequence order and removes its
  // file; see RequestQueue::take. Call from one thread.
  Result<size_t> takeRequests(const std::function<void(const Request&)>& handle,
                              const std::function<void(const RequestProblem&)>& problem);

  // Why the helper is gone (it exited, or its alive count stalled), or nothing
  // while it runs. Call every few hundred ms; once it reports, it keeps reporting.
  std::optional<std::string> checkHelper();

  // Stops the heartbeat; the helper then ends itself within about 10 s. Idempotent.
  void stop();
  // Waits up to `timeout` for the helper to end and reaps it; the reason, or
  // nothing when it still runs.
  std::optional<std::string> waitForHelperExit(std::chrono::milliseconds timeout);
  // Ends the helper now (SIGTERM, then SIGKILL after 2 s) and reaps it.
  void terminateHelper();

 private:
  Bridge(BridgeOptions options, std::unique_ptr<HeartbeatWriter> heartbeat);

  BridgeOptions options_;
  std::string rendersDir_;
  std::unique_ptr<HeartbeatWriter> heartbeat_;
  RequestQueue requests_;
  AliveWatch alive_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<std::string> gone_;
  std::mutex publishMu_;  // renders and state may be published from several threads
};

}  // namespace pb::kit
