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
#include <pagebridge/base/process.h>
#include <pagebridge/clock.h>
#include <pagebridge/contract.h>
#include <pagebridge/folder_lock.h>
#include <pagebridge/heartbeat.h>
#include <pagebridge/helper_launch.h>
#include <pagebridge/helper_log.h>
#include <pagebridge/request_queue.h>
#include <pagebridge/request_watch.h>
#include <pagebridge/result.h>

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
  std::string webDir;      // the page's folder, served at "/"; it must exist
  // The shared folder, created with its missing parents (mode 0700) when
  // missing; an existing one that others may write into or that belongs to
  // another user is refused. Empty: a new private folder under
  // $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp; on Windows %LOCALAPPDATA%),
  // removed again when the Bridge is destroyed. On Windows a folder made here
  // lets in this user alone (an owner-only access list) and an existing one
  // is checked by its owner and access list.
  std::string ipcDir;
  std::string version = "(unknown)";  // the plugin's build, for the helper's log
  int port = 0;                       // 0: the system picks a free port
  // The helper's standard output, and where its standard error lines are
  // passed on; -1: the plugin's.
  int logFd = -1;
  std::chrono::milliseconds heartbeatPeriod{kHeartbeatPeriod};  // 500 ms
  std::chrono::milliseconds readyTimeout{10000};
  // The helper counts as gone when its alive count has not moved for this long.
  std::chrono::milliseconds aliveStall{kAliveStall};  // 5 s
  const Clock* clock = &systemClock();
  // Called on the heartbeat thread when heartbeat writes start failing.
  std::function<void(const Error&)> onHeartbeatError;
};

class Bridge {
 public:
  // Checks the page folder ("page folder PATH does not exist"), creates or
  // checks the shared folder ("shared folder PATH is open to other users (owner
  // UID, mode 0NNN)"), locks it against a second plugin ("shared folder PATH is
  // in use by another plugin (pid N)"), creates the renders folder, drops
  // request files left by an earlier run, starts the heartbeat, starts the
  // helper with its standard error on a pipe and waits for its ready file. On
  // failure nothing keeps running (a started helper is ended); when the helper
  // exited or never became ready, the error ends with its last lines ("helper
  // exited with status 1 before it was ready; helper said: ... | ...").
  static Result<std::unique_ptr<Bridge>> start(BridgeOptions options);

  ~Bridge();  // stop(), then ends the helper if it still runs, then unlocks the folder
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int port() const { return port_; }
  ProcessId helperPid() const { return pid_; }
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
  // while it runs. The stall is counted from the last change of the count seen
  // here, so called every few hundred ms it reports a helper that stopped 5 to
  // 6 s later. Once it reports, it keeps reporting.
  std::optional<std::string> checkHelper();

  // Stops the heartbeat; the helper then ends itself within about 10 s. Idempotent.
  void stop();
  // Waits up to `timeout` for the helper to end and reaps it; the reason, or
  // nothing when it still runs.
  std::optional<std::string> waitForHelperExit(std::chrono::milliseconds timeout);
  // Ends the helper now (SIGTERM, also to a stopped helper, then SIGKILL after
  // 2 s) and reaps it.
  void terminateHelper();

 private:
  Bridge(BridgeOptions options, FolderLock lock, std::unique_ptr<HeartbeatWriter> heartbeat);
  // Records why the helper ended (reaped) and lets its log reader finish.
  void ended(std::string why);

  // First, so that it is released last: the folder stays ours until the helper is gone.
  FolderLock lock_;
  BridgeOptions options_;
  std::string rendersDir_;
  std::unique_ptr<HeartbeatWriter> heartbeat_;
  RequestQueue requests_;
  RequestWatch watch_;
  bool ownsIpcDir_ = false;  // made by start(): removed by the destructor
  AliveWatch alive_;
  HelperLog helperLog_;
  ProcessId pid_ = -1;
  int port_ = 0;
  std::optional<std::string> gone_;
  std::mutex publishMu_;  // renders and state may be published from several threads
};

}  // namespace pb::kit
