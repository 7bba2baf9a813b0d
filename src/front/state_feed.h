// What the live state streams send, gathered once for all of them: the plugin's
// state as plain GET /state would answer it, and whether the plugin is alive as
// the heartbeat watchdog last read it. The state file is watched only while a
// stream is open, read and encoded once per change whatever the number of
// streams, its event's bytes shared by every stream's output, and each stream
// is woken to take the news on its own thread. A stream holds at most the
// state it is sending and the newest one; one that falls further behind is
// closed, so that at most three states are ever held.
#pragma once

#include <pagebridge/base/clock.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "front/http/stream.h"
#include "front/state_endpoint.h"
#include "front/state_watch.h"

namespace pb {

struct PluginStatus {
  bool alive = false;
  std::string reason;  // why not alive; empty when alive
  bool operator==(const PluginStatus&) const = default;
};

// How long a new state's read waits at most for the streams left behind by the
// last one to let the state before the previous go (they are closed as soon as
// the loop pulls them, at once on an idle machine): a stream never holds it up
// for longer. Long enough that a loop slowed by a busy machine still keeps the
// streams to three versions.
inline constexpr int64_t kStateReleaseWaitNanos = kNanosPerSecond;
// Streams with nothing to say get a comment line this often.
inline constexpr int64_t kKeepAliveNanos = 15 * kNanosPerSecond;

// From one reading of the watchdog (heartbeatAgeSeconds: -1 for none readable):
// alive when 0 <= age <= kPluginSilence (3 s); otherwise not, with the reason
// "no readable heartbeat" or "heartbeat older than 3 s" (the figure of kPluginSilence).
PluginStatus pluginStatusFor(double heartbeatAgeSeconds);

// Whether a stream whose output still holds state version `sending` (0: none)
// has fallen too far behind `newest`: it is still sending a version older than
// the one before the newest. Such a stream is closed; its EventSource comes
// back and gets the newest.
bool fallenBehind(uint64_t sending, uint64_t newest);

class StateFeed {
 public:
  // Makes the watch (never null) when the first stream opens; the watch goes
  // when the last closes.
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
    uint64_t idleRound = 0;  // idle round last seen
    // The states sent whose bytes may still wait in the stream's output, oldest
    // first: each with this stream's hold on its bytes, which ends when the
    // output lets them go.
    struct Sent {
      uint64_t version;
      std::weak_ptr<const void> hold;
    };
    std::vector<Sent> unsent;
    // The oldest state version still in the output; 0 for none.
    uint64_t sending();
  };
  // Appends the events `cursor` lacks, each numbered from cursor.nextId: the
  // newest state if it has not had it (its bytes shared, not copied), then the
  // plugin's status once the watchdog has read the heartbeat and whenever it
  // changes; nothing before the first state exists. An idle comment when
  // a round has passed and no event went. Without room in the output only the
  // state goes and the rest waits for room; a stream that has fallenBehind()
  // is abandoned instead.
  void appendNews(Cursor& cursor, http::StreamOutput& out) const;

  class Subscription;
  // Registers a stream: `wake` is called (from any thread) whenever there is
  // news. The first stream starts the watch and reads the state file.
  std::shared_ptr<Subscription> subscribe(std::function<void()> wake);
  // After this returns, the stream's wake is neither running nor called again.
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);

  // One reading of the watchdog; streams hear of the first and of each change
  // of status.
  void publishHeartbeat(double ageSeconds);

  // Reads the state file once and hands it to every stream, unless it is the
  // very version they have (a change seen twice). The watcher calls it on each change.
  // It first waits (kStateReleaseWaitNanos at most) for streams to let go of the
  // state before the previous.
  void refreshState();
  // Starts an idle round: every stream gets its comment unless it had news.
  void startIdleRound();

  // Streams open now.
  size_t streams() const;
  // Whether the state file is being watched.
  bool watching() const;

 private:
  void run();
  void wakeAll(std::unique_lock<std::mutex>& lock);
  // refreshState; `mayWait` is false on the server's loop thread (a first stream
  // subscribing), the very thread that lets states go.
  void readState(bool mayWait);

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
  StateSnapshot state_;                           // the last read, its body moved to stateData_
  std::shared_ptr<const std::string> stateData_;  // eventDataLines of the body
  uint64_t stateVersion_ = 0;
  PluginStatus plugin_;
  std::shared_ptr<const std::string> pluginFields_;
  uint64_t pluginVersion_ = 0;  // 0 until the watchdog's first reading
  uint64_t idleRound_ = 0;

  // Held from reading the file to handing it over, so a later read is never overtaken.
  std::mutex readOrder_;
  // The two versions before the newest, to see when streams have let them go;
  // told of each release of a version's bytes. Touched under readOrder_.
  std::weak_ptr<const std::string> previous_, beforePrevious_;
  struct Releases {
    std::mutex m;
    std::condition_variable cv;
  };
  const std::shared_ptr<Releases> releases_ = std::make_shared<Releases>();
};

}  // namespace pb
