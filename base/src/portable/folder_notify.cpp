#include "../folder_watch_parts.h"

namespace pb::watch_parts {

// POSIX offers no notification of a folder's changes: every watch is timed.
std::unique_ptr<Notifier> notifyName(const std::string&, const std::string&) {
  return nullptr;
}

std::unique_ptr<Notifier> notifyArrivals(const std::string&, const std::function<bool(std::string_view)>&) {
  return nullptr;
}

}  // namespace pb::watch_parts
