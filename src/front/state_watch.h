// Telling when the plugin's state file may have changed, for the live state
// stream, through the base's folder watch (folder_watch.h): the system's
// notification where it offers one (a rename over the name, a close after
// writing, a removal or a rename away; the file's appearance while it is
// missing), a look at the file's metadata every 100 ms where it does not.
// Either is made only while a stream is open.
#pragma once

#include <pagebridge/base/clock.h>

#include <cstdint>
#include <memory>
#include <string>

namespace pb {

class StateWatch {
 public:
  virtual ~StateWatch() = default;
  // Blocks until the file may have changed (true), or until the monotonic
  // clock reaches `deadlineNanos` or interrupt() is called (false).
  virtual bool wait(int64_t deadlineNanos) = 0;
  // Ends the current or next wait at once. Safe from any thread.
  virtual void interrupt() = 0;
};

// A watch the system notifies for the file `fileName` in `folder`; null where
// none can be had (no such notification, the limit of watches reached, the
// folder missing). Deadlines are read on `clock`.
std::unique_ptr<StateWatch> inotifyStateWatch(const std::string& folder, const std::string& fileName,
                                              const Clock& clock = systemClock());

// Looks at the metadata of `path` (identity, size, change times) every
// `periodNanos` on `clock` and reports a difference from the last look.
std::unique_ptr<StateWatch> polledStateWatch(const std::string& path, int64_t periodNanos,
                                             const Clock& clock = systemClock());

inline constexpr int64_t kStatePollNanos = 100'000'000;

}  // namespace pb
