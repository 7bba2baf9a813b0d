/*
 * Keeps the newest state and plugin status under version numbers and wakes the open streams when
 * there is news. The watcher thread in run() turns a file change into readState, which stores the
 * encoded event; wakeAll then calls the subscriptions, and a stream takes its news through
 * appendNews, which compares its Cursor with the feed's versions. Several changes between two
 * pulls therefore cost one state event. readOrder_ is taken before m_, never the other way round,
 * and wakes run with m_ released.
 */
#include "front/state_feed.h"

#include <pagebridge/base/path.h>
#include <pagebridge/contract.h>

#include <algorithm>
#include <chrono>

#include "front/event_stream.h"

namespace pb {

// wake() calls back under the mutex that end() needs, so end() waits out a running wake and later
// ones find nothing to call. wakeAll works from a copied list and can still reach a subscription
// already removed. The callback must not end its own subscription: the mutex is not recursive.
class StateFeed::Subscription {
 public:
  explicit Subscription(std::function<void()> wake) : wake_(std::move(wake)) {}
  void wake() {
    std::lock_guard<std::mutex> lock(m_);
    if (wake_) wake_();
  }
  void end() {
    std::lock_guard<std::mutex> lock(m_);
    wake_ = nullptr;
  }

 private:
  std::mutex m_;
  std::function<void()> wake_;
};

PluginStatus pluginStatusFor(double age) {
  if (age < 0) return {false, "no readable heartbeat"};
  if (age > std::chrono::duration<double>(kPluginSilence).count())
    return {false, "heartbeat older than " + std::to_string(kPluginSilence.count()) + " s"};
  return {true, ""};
}

bool fallenBehind(uint64_t sending, uint64_t newest) {
  // With `newest` 5, a stream still sending 4 goes on, while one sending 3 gives 3 + 1 < 5 and is
  // closed.
  return sending != 0 && sending + 1 < newest;
}

uint64_t StateFeed::Cursor::sending() {
  std::erase_if(unsent, [](const Sent& s) { return s.hold.expired(); });
  return unsent.empty() ? 0 : unsent.front().version;
}

namespace {

std::shared_ptr<const std::string> pluginFields(const PluginStatus& s) {
  return std::make_shared<const std::string>(encodeEventFields("plugin", pluginEventData(s.alive, s.reason)));
}

}  // namespace

StateFeed::StateFeed(std::string statePath, WatchMaker makeWatch, const Clock& clock)
    : statePath_(std::move(statePath)), makeWatch_(std::move(makeWatch)), clock_(clock) {}

StateFeed::~StateFeed() {
  {
    // Set under m_, so run() cannot test the flag and then miss the notify. The join waits until
    // m_ is free again, because run() needs it to see the flag and leave.
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
    if (watch_) watch_->interrupt();
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<StateFeed> StateFeed::forSharedFolder(const std::string& ipcDir) {
  const std::string statePath = joinPath(ipcDir, kStateFile);
  return std::make_shared<StateFeed>(statePath, [ipcDir, statePath]() -> std::unique_ptr<StateWatch> {
    if (auto watch = inotifyStateWatch(ipcDir, std::string(kStateFile))) return watch;
    return polledStateWatch(statePath, kStatePollNanos);
  });
}

void StateFeed::appendNews(Cursor& c, http::StreamOutput& out) const {
  std::shared_ptr<const std::string> state, plugin;
  uint64_t stateVersion, pluginVersion, round;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (stateVersion_ == 0) return;
    state = stateData_;
    plugin = pluginFields_;
    stateVersion = stateVersion_;
    pluginVersion = pluginVersion_;
    round = idleRound_;
  }
  if (c.state == 0) c.idleRound = round;
  bool sent = false;
  if (c.state != stateVersion) {
    if (fallenBehind(c.sending(), stateVersion)) return out.abandon();
    std::string start;
    appendEventId(start, c.nextId++);
    start += kStateEventStart;
    out.append(start);
    // This stream's own hold on the shared bytes, alive while its output keeps them.
    auto hold = std::make_shared<std::shared_ptr<const std::string>>(std::move(state));
    // This pointer leads to the string but counts references to `hold`, so the weak pointer in
    // `unsent` expires when this stream's output lets go, even while other streams keep the same
    // bytes.
    out.appendShared(std::shared_ptr<const std::string>(hold, hold->get()));
    out.append(kEventEnd);
    c.unsent.push_back({stateVersion, hold});
    c.state = stateVersion;
    sent = true;
  }
  const bool pluginNews = pluginVersion != 0 && c.plugin != pluginVersion;
  if (!out.hasRoom()) {
    // Only the state may go past the room: it is shared, and its versions are bounded.
    if (pluginNews || c.idleRound != round) out.wantRoom();
    // The cursor's plugin and idleRound stay as they were, so the next call still finds them owed.
    return;
  }
  std::string more;
  if (pluginNews) {
    appendEventId(more, c.nextId++);
    more += *plugin;
    c.plugin = pluginVersion;
    sent = true;
  }
  if (c.idleRound != round) {
    c.idleRound = round;
    if (!sent) more += kIdleComment;
  }
  out.append(more);
}

std::shared_ptr<StateFeed::Subscription> StateFeed::subscribe(std::function<void()> wake) {
  auto sub = std::make_shared<Subscription>(std::move(wake));
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(m_);
    subs_.push_back(sub);
    // Tests the watch, not the number of streams: a stream that opens before the watcher has
    // dropped the old watch goes on with it and needs no new read.
    if (!watch_) {
      // Watching starts before the read, so no change slips between the two.
      watch_ = makeWatch_();
      nextKeepAlive_ = clock_.monotonicNanos() + kKeepAliveNanos;
      first = true;
      if (!watcher_.joinable()) watcher_ = std::thread([this] { run(); });
    }
  }
  cv_.notify_all();
  if (first) readState(false);
  return sub;
}

void StateFeed::unsubscribe(const std::shared_ptr<Subscription>& sub) {
  {
    std::lock_guard<std::mutex> lock(m_);
    auto at = std::find(subs_.begin(), subs_.end(), sub);
    if (at != subs_.end()) {
      *at = std::move(subs_.back());
      subs_.pop_back();
    }
    // The watcher lets the watch go once it sees no stream left.
    if (subs_.empty() && watch_) watch_->interrupt();
  }
  // Called without m_, since end() may wait for a running wake and would otherwise stall every
  // stream meanwhile.
  sub->end();
}

void StateFeed::publishHeartbeat(double ageSeconds) {
  PluginStatus status = pluginStatusFor(ageSeconds);
  std::unique_lock<std::mutex> lock(m_);
  // Ages of 4 s and 9 s give the same status and wake nobody.
  if (pluginVersion_ != 0 && status == plugin_) return;
  plugin_ = std::move(status);
  pluginFields_ = pluginFields(plugin_);
  ++pluginVersion_;
  wakeAll(lock);
}

void StateFeed::refreshState() {
  readState(true);
}

void StateFeed::readState(bool mayWait) {
  std::lock_guard<std::mutex> order(readOrder_);
  if (mayWait) {
    // The new version would be a fourth while streams still hold the one before the previous.
    std::unique_lock<std::mutex> lock(releases_->m);
    // With version 3 the newest, beforePrevious_ is version 1, and reading a fourth waits for it.
    // An empty weak pointer counts as expired, so the earliest reads do not wait; after the
    // timeout the read goes ahead anyway.
    releases_->cv.wait_for(lock, std::chrono::nanoseconds(kStateReleaseWaitNanos),
                           [this] { return beforePrevious_.expired(); });
  }
  StateSnapshot snap = currentState(statePath_);
  // The body moves into its event form, uncopied when it is one line: a large state is held once.
  std::shared_ptr<const std::string> data(new std::string(eventDataLines(std::move(snap.body))),
                                          [releases = releases_](const std::string* bytes) {
                                            // Runs on whichever thread drops the last reference,
                                            // perhaps after the feed is gone, hence the captured
                                            // `releases`. Taking the mutex before notifying keeps
                                            // the signal from falling between the waiter's check
                                            // and its sleep.
                                            delete bytes;
                                            std::lock_guard<std::mutex> lock(releases->m);
                                            releases->cv.notify_all();
                                          });
  // A moved-from string has no defined content; emptied, it leaves sameAs to compare metadata and
  // the bytes to the `data` comparison.
  snap.body = std::string();
  // state_ and stateData_ change only under readOrder_, held here.
  if (stateData_ && snap.sameAs(state_) && *data == *stateData_) return;
  beforePrevious_ = previous_;
  previous_ = stateData_;
  std::unique_lock<std::mutex> lock(m_);
  state_ = std::move(snap);
  stateData_ = std::move(data);
  ++stateVersion_;
  wakeAll(lock);
}

void StateFeed::startIdleRound() {
  std::unique_lock<std::mutex> lock(m_);
  ++idleRound_;
  wakeAll(lock);
}

size_t StateFeed::streams() const {
  std::lock_guard<std::mutex> lock(m_);
  return subs_.size();
}

bool StateFeed::watching() const {
  std::lock_guard<std::mutex> lock(m_);
  return watch_ != nullptr;
}

// Expects `lock` held and returns with it released.
void StateFeed::wakeAll(std::unique_lock<std::mutex>& lock) {
  // Woken outside the lock: a wake may take locks of the server's own.
  std::vector<std::shared_ptr<Subscription>> subs = subs_;
  lock.unlock();
  for (const auto& sub : subs) sub->wake();
}

void StateFeed::run() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    // Nothing is watched while no stream is open.
    if (subs_.empty()) watch_.reset();
    cv_.wait(lock, [this] { return stopping_ || !subs_.empty(); });
    if (stopping_) return;
    // Stays valid while unlocked: only this thread resets watch_, and subscribe replaces it only
    // when it is null.
    StateWatch* watch = watch_.get();
    const int64_t deadline = nextKeepAlive_;
    lock.unlock();
    const bool changed = watch->wait(deadline);
    if (changed) refreshState();
    lock.lock();
    if (stopping_) return;
    if (subs_.empty()) continue;
    const int64_t now = clock_.monotonicNanos();
    if (now >= nextKeepAlive_) {
      // Counted from now rather than from the missed deadline, so a late wake-up brings one round
      // and not several.
      nextKeepAlive_ = now + kKeepAliveNanos;
      lock.unlock();
      startIdleRound();
      lock.lock();
    }
  }
}

}  // namespace pb
