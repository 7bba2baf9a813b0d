#include <pagebridge/base/change_watch.h>

namespace pb {

// Windows tells of changes only after the fact (ReadDirectoryChangesW), never
// synchronously with the call that made them: nothing is kept in memory.
std::unique_ptr<ChangeWatch> ChangeWatch::open() {
  return nullptr;
}

std::optional<HoldableFile> readHoldableFile(const std::string& /*path*/, size_t /*maxBytes*/) {
  return std::nullopt;
}

}  // namespace pb
