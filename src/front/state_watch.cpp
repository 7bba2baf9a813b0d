/*
 * Fits the base library's FolderWatch to the StateWatch interface, either notified by the system
 * or looking at set times. Both factories get their watch from watchName and pass it through
 * adapt, which wraps it or hands a null on to the caller.
 */
#include "front/state_watch.h"

#include <pagebridge/base/folder_watch.h>
#include <pagebridge/base/path.h>

namespace pb {
namespace {

class FolderStateWatch final : public StateWatch {
 public:
  explicit FolderStateWatch(std::unique_ptr<FolderWatch> watch) : watch_(std::move(watch)) {}
  // Wakes other than a change all come back as false, so the caller cannot tell them apart.
  bool wait(int64_t deadline) override { return watch_->wait(deadline) == FolderWatch::Wake::change; }
  void interrupt() override { watch_->interrupt(); }

 private:
  std::unique_ptr<FolderWatch> watch_;
};

std::unique_ptr<StateWatch> adapt(std::unique_ptr<FolderWatch> watch) {
  if (!watch) return nullptr;
  return std::make_unique<FolderStateWatch>(std::move(watch));
}

}  // namespace

std::unique_ptr<StateWatch> inotifyStateWatch(const std::string& folder, const std::string& fileName,
                                              const Clock& clock) {
  return adapt(watchName(folder, fileName, kStatePollNanos, WatchHow::notifiedOnly, clock));
}

std::unique_ptr<StateWatch> polledStateWatch(const std::string& path, int64_t periodNanos,
                                             const Clock& clock) {
  // "run/state.json" splits into "run" and "state.json"; a bare name is looked for in the current
  // folder.
  const size_t slash = lastSeparator(path);
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return adapt(watchName(folder, name, periodNanos, WatchHow::timedOnly, clock));
}

}  // namespace pb
