// What the live state streams send, gathered once for all of them: the plugin's
// state as plain GET /state would answer it, and whether the plugin is alive as
// the heartbeat watchdog last read it. The state file is watched only while a
// stream is open, read once per change whatever the number of streams, and each
// stream is woken to take the news on its own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "front/state_endpoint.h"
#include "front/state_watch.h"
#include "process/clock.h"

namespace pb {

struct PluginStatus {
  bool alive = false;
  std::string reason;  // why not alive; empty when alive
  bool operator==(const PluginStatus&) const = default;
};

// A heartbeat older than this many seconds means the plugin is not responding.
inline constexpr double kPluginSilenceSeconds = 3;
// Streams with nothing to say get a comment line this often.
inline constexpr int64_t kKeepAliveNanos = 15 * kNanosPerSecond;

// From one reading of the watchdog (heartbeatAgeSeconds: -1 for none readable):
// alive when 0 <= age <= 3 s; otherwise not, with the reason
// "no readable heartbeat" or "heartbeat older than 3 s".
PluginStatus pluginStatusFor(double heartbeatAgeSeconds);

class StateFeed {
 public:
  // Makes the watch when the first stream opens; the watch goes when the last closes.
  using WatchMaker = std::function<std::unique_ptr<StateWatch>()>;

  // `statePath` is IPCDIR/state.json. No thread runs and nothing is watched
  // until the first subscribe.
  StateFeed(std::string statePath, WatchMaker makeWatch, const Clock& clock = systemClock());
  // Stops the watcher thread. Every subscription must have ended.
  ~StateFeed();
  StateFeed(const StateFeed&) = delete;
  StateFeed& operator=(const StateFeed&) = delete;

  // The helper's feed: inotify on `ipcDir`, or a look every 100 ms where it cannot be had.
  static std::shared_ptr<StateFeed> forSharedFolder(const std::string& ipcDir);

  // What one stream has been sent.
  struct Cursor {
    uint64_t nextId = 1;
    uint64_t state = 0;  // version of the state last sent (0: none yet)
    uint64_t plugin = 0;
    uint64_t keepAlive = 0;  // keep-alive round last seen
  };
  // Appends the events `cursor` lacks, each numbered from cursor.nextId: the
  // newest state if it has not had it, then the plugin's status if it has
  // changed; nothing before the first state exists. A keep-alive comment when a
  // round has passed and no event went.
  void appendNews(Cursor& cursor, std::string& out) const;

  class Subscription;
  // Registers a stream: `wake` is called (from any thread) whenever there is
  // news. The first stream starts the watch and reads the state file.
  std::shared_ptr<Subscription> subscribe(std::function<void()> wake);
  // After this returns, the stream's wake is neither running nor called again.
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);

  // One reading of the watchdog; streams hear of it only when the status changes.
  void publishHeartbeat(double ageSeconds);

  // Reads the state file once and hands it to every stream, unless it is the
  // very version they have (a change seen twice). The watcher calls it on each change.
  void refreshState();
  // Starts a keep-alive round: every stream gets its comment unless it had news.
  void keepAlive();

  // Streams open now.
  size_t streams() const;
  // Whether the state file is being watched.
  bool watching() const;

 private:
  void run();
  void wakeAll(std::unique_lock<std::mutex>& lock);

  const std::string statePath_;
  const WatchMaker makeWatch_;
  const Clock& clock_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Subscription>> subs_;
  std::unique_ptr<StateWatch> watch_;  // made by the first subscribe, dropped by the watcher
  std::thread watcher_;
  bool stopping_ = false;
  int64_t nextKeepAlive_ = 0;
  StateSnapshot state_;  // the last read
  std::shared_ptr<const std::string> stateFields_;
  uint64_t stateVersion_ = 0;
  PluginStatus plugin_{false, "no heartbeat read yet"};
  std::shared_ptr<const std::string> pluginFields_;
  uint64_t pluginVersion_ = 1;
  uint64_t keepAliveRound_ = 0;

  // Held from reading the file to handing it over, so a later read is never overtaken.
  std::mutex readOrder_;
};

}  // namespace pb
