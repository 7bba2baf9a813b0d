#include <pagebridge/base/spawn.h>
#include <pagebridge/bridge.h>
#include <pagebridge/contract.h>
#include <pagebridge/render_store.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "file_io.h"

namespace pb::kit {
namespace {

int64_t toNanos(std::chrono::milliseconds ms) {
  return static_cast<int64_t>(ms.count()) * 1000000;
}

// A new folder only this user can enter, in the per-user runtime folder when
// there is one: other users on the machine cannot read the state or send actions.
Result<std::string> makePrivateFolder() {
  return pb::makePrivateFolder(privateFoldersParent(), "pagebridge-");
}

// Removes the folder `path` made by start() with what it holds; the path is
// UTF-8 on every system.
void removeFolderTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(std::u8string(path.begin(), path.end())), ignored);
}

}  // namespace

Bridge::Bridge(BridgeOptions options, FolderLock lock, std::unique_ptr<HeartbeatWriter> heartbeat)
    : lock_(std::move(lock)),
      options_(std::move(options)),
      rendersDir_(childPath(options_.ipcDir, kRendersDir)),
      heartbeat_(std::move(heartbeat)),
      requests_(options_.ipcDir),
      watch_(options_.ipcDir),
      alive_(toNanos(options_.aliveStall), options_.clock->monotonicNanos()),
      helperLog_(options_.logFd) {}

Result<std::unique_ptr<Bridge>> Bridge::start(BridgeOptions options) {
  if (options.port < 0 || options.port > 65535)
    return Error{"port " + std::to_string(options.port) + " out of range", 0};
  if (Status page = checkPageFolder(options.webDir); !page) return page.error();
  bool madeIpcDir = false;
  if (options.ipcDir.empty()) {
    Result<std::string> made = makePrivateFolder();
    if (!made) return made.error();
    options.ipcDir = made.value();
    madeIpcDir = true;
  } else {
    Result<bool> made = makeFolders(options.ipcDir, 0700);
    if (!made) return made.error();
    // A folder made by someone else may let others plant files or read the state.
    if (!made.value()) {
      if (Status open = refuseOpenFolder(options.ipcDir); !open) return open.error();
    }
  }
  auto removeMadeFolder = [&] {
    if (madeIpcDir) removeFolderTree(options.ipcDir);
  };
  Result<FolderLock> lock = FolderLock::take(options.ipcDir);
  if (!lock) {
    removeMadeFolder();
    return lock.error();
  }
  if (Result<bool> made = makeFolders(childPath(options.ipcDir, kRendersDir), 0700); !made) {
    lock.value() = FolderLock();  // Windows removes no file that is open
    removeMadeFolder();
    return made.error();
  }

  auto heartbeat = std::make_unique<HeartbeatWriter>(options.ipcDir, options.heartbeatPeriod, *options.clock,
                                                     options.onHeartbeatError);
  std::unique_ptr<Bridge> bridge(
      new Bridge(std::move(options), std::move(lock.value()), std::move(heartbeat)));
  bridge->ownsIpcDir_ = madeIpcDir;
  const BridgeOptions& o = bridge->options_;

  // Actions sent to an earlier helper are stale: their page and plugin are gone.
  if (Result<size_t> dropped = bridge->requests_.discardAll(); !dropped) return dropped.error();
  // The helper waits 20 s at most for the first beat: it exists before the helper.
  if (Status beat = bridge->heartbeat_->start(); !beat) return beat.error();

  Result<int> errFd = bridge->helperLog_.start();
  if (!errFd) return errFd.error();
  Result<ProcessId> pid = spawnHelper(o.helperPath, helperArguments(o.port, o.ipcDir, o.webDir, o.version),
                                      o.logFd, errFd.value());
  bridge->helperLog_.closeWriteEnd();
  if (!pid) return pid.error();
  bridge->pid_ = pid.value();
  Result<ReadyInfo> ready = waitForReady(o.ipcDir, bridge->pid_, toNanos(o.readyTimeout), *o.clock);
  if (!ready) {
    // Reaped already when it ended first; ended here when it never became ready.
    if (std::optional<std::string> reaped = reapIfEnded(bridge->pid_)) {
      bridge->ended(*reaped);
    } else {
      bridge->terminateHelper();
    }
    return Error{withHelperLines(ready.error().message, bridge->helperLog_.lastLines()), ready.error().code};
  }
  bridge->port_ = ready.value().port;
  bridge->alive_ = AliveWatch(toNanos(o.aliveStall), o.clock->monotonicNanos());
  return bridge;
}

Bridge::~Bridge() {
  stop();
  if (!gone_ && pid_ > 0) terminateHelper();
  helperLog_.finish();
  if (ownsIpcDir_) {
    lock_ = FolderLock();  // Windows removes no file that is open
    removeFolderTree(options_.ipcDir);
  }
}

void Bridge::ended(std::string why) {
  gone_ = std::move(why);
  helperLog_.finish();
}

std::string Bridge::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

Result<std::string> Bridge::writeRender(std::string_view bytes, std::string_view extension) {
  std::lock_guard<std::mutex> lock(publishMu_);
  return kit::writeRender(rendersDir_, bytes, extension);
}

Status Bridge::publishState(std::string_view json) {
  std::lock_guard<std::mutex> lock(publishMu_);
  return writeAtomically(childPath(options_.ipcDir, kStateFile), json);
}

Result<size_t> Bridge::takeRequests(const std::function<void(const Request&)>& handle,
                                    const std::function<void(const RequestProblem&)>& problem) {
  return requests_.take(handle, problem);
}

Result<size_t> Bridge::waitForRequests(std::chrono::milliseconds timeout,
                                       const std::function<void(const Request&)>& handle,
                                       const std::function<void(const RequestProblem&)>& problem) {
  // Armed before the first look, so that a file landing right after it still wakes the wait.
  watch_.arm();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Result<size_t> taken = requests_.take(handle, problem);
    if (!taken || taken.value() > 0) return taken;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return taken;
    switch (watch_.wait(left)) {
      case RequestWatch::Wake::look:
        break;
      case RequestWatch::Wake::timeout:
        return requests_.take(handle, problem);
      case RequestWatch::Wake::interrupted:
        return size_t{0};
    }
  }
}

std::optional<std::string> Bridge::checkHelper() {
  if (gone_) return gone_;
  if (std::optional<std::string> why = reapIfEnded(pid_)) {
    ended(*why);
    return gone_;
  }
  std::optional<int64_t> count;
  if (Result<std::string> bytes = readWholeFileAtMost(childPath(options_.ipcDir, kAliveFile), 4096)) {
    count = aliveCount(bytes.value(), pid_);
  }
  int64_t now = options_.clock->monotonicNanos();
  if (!alive_.observe(count, now)) {
    // Hung, or stopped: it will not come back, so end it rather than leave it behind.
    int64_t stalled = alive_.stalledFor(now) / 1000000000;
    terminateHelper();
    gone_ = "helper stopped counting (alive file unchanged for " + std::to_string(stalled) + " s)";
  }
  return gone_;
}

void Bridge::stop() {
  heartbeat_->stop();
}

std::optional<std::string> Bridge::waitForHelperExit(std::chrono::milliseconds timeout) {
  if (gone_) return gone_;
  const int64_t deadline = options_.clock->monotonicNanos() + toNanos(timeout);
  while (true) {
    if (std::optional<std::string> why = reapIfEnded(pid_)) {
      ended(*why);
      return gone_;
    }
    if (options_.clock->monotonicNanos() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Bridge::terminateHelper() {
  if (gone_ || pid_ <= 0) return;
  signalProcess(pid_, ProcessSignal::terminate);
  // A stopped helper (SIGSTOP, a debugger) takes the SIGTERM only once it runs again.
  signalProcess(pid_, ProcessSignal::resume);
  if (waitForHelperExit(std::chrono::milliseconds(2000))) return;
  signalProcess(pid_, ProcessSignal::kill);
  waitForHelperExit(std::chrono::milliseconds(2000));
  if (!gone_) ended("helper did not end after SIGKILL");
}

}  // namespace pb::kit
