// The plugin's side of pagebridge in one object: starts the helper, keeps the
// heartbeat going, publishes renders and state, hands over the page's actions
// in order, and tells when the helper has gone.
//
//   pb::kit::BridgeOptions o{.helperPath = ..., .webDir = ..., .ipcDir = ...};
//   auto bridge = pb::kit::Bridge::start(o);          // helper listening, heartbeat on
//   auto name = bridge.value()->writeRender(svg, ".svg");
//   bridge.value()->publishState(stateJsonNaming(name));
//   bridge.value()->waitForRequests(250ms, apply, report);  // from the plugin's own loop
//   if (auto gone = bridge.value()->checkHelper()) { /* *gone says why */ }
#pragma once

#include <pagebridge/alive_watch.h>
#include <pagebridge/clock.h>
#include <pagebridge/heartbeat.h>
#include <pagebridge/helper_launch.h>
#include <pagebridge/request_queue.h>
#include <pagebridge/request_watch.h>
#include <pagebridge/result.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pb::kit {

struct BridgeOptions {
  std::string helperPath;  // the pagebridge binary
  std::string webDir;      // the page's folder, served at "/"
  // The shared folder, created (mode 0700) when missing. Empty: a new private
  // folder under $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp), removed again
  // when the Bridge is destroyed.
  std::string ipcDir;
  std::string version = "(unknown)";  // the plugin's build, for the helper's log
  int port = 0;                       // 0: the system picks a free port
  int logFd = -1;                     // the helper's standard output and error; -1: the plugin's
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
  const std::string& ipcDir() const { return options_.ipcDir; }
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

  // Waits up to `timeout` for actions and hands them over as takeRequests
  // does; returns as soon as at least one was handled (its count), at the
  // time-out (0), or when interruptWait() is called or a signal handler runs on
  // the calling thread (0). Woken by inotify on the shared folder; where that
  // cannot be had, it looks every 20 ms. Call from one thread.
  Result<size_t> waitForRequests(std::chrono::milliseconds timeout,
                                 const std::function<void(const Request&)>& handle,
                                 const std::function<void(const RequestProblem&)>& problem);
  // Ends a waitForRequests under way, or makes the next one return at once.
  // Safe from any thread and from a signal handler.
  void interruptWait() { watch_.interrupt(); }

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
  RequestWatch watch_;
  bool ownsIpcDir_ = false;  // made by start(): removed by the destructor
  AliveWatch alive_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<std::string> gone_;
  std::mutex publishMu_;  // renders and state may be published from several threads
};

}  // namespace pb::kit
