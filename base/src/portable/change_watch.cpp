#include <pagebridge/base/change_watch.h>

namespace pb {

// POSIX has no synchronous change watch: nothing is kept in memory.
std::unique_ptr<ChangeWatch> ChangeWatch::open() {
  return nullptr;
}

std::optional<HoldableFile> readHoldableFile(const std::string& /*path*/, size_t /*maxBytes*/) {
  return std::nullopt;
}

}  // namespace pb
