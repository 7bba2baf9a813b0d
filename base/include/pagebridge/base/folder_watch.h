// Being told when names in one folder change, without looking at the folder
// over and over. The system's notification where it offers one (inotify on
// Linux), a timed check everywhere else and wherever the notification cannot
// be had; a waiting thread can be woken from another thread or from a signal
// handler.
#pragma once

#include <pagebridge/base/clock.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pb {

class FolderWatch {
 public:
  enum class Wake {
    change,       // a watched name may have changed: look at it
    timeout,      // the deadline passed with none
    interrupted,  // interrupt() was called (or, for an arrival watch, a signal handler ran on this thread)
  };
  virtual ~FolderWatch() = default;
  // Starts watching; idempotent. What changes after this returns makes a later
  // wait() return `change`. Name watches are started when made.
  virtual void start() = 0;
  // Blocks the calling thread until one of the above, or until the monotonic
  // clock reaches `deadlineNanos`. One waiting thread at a time. An interrupt
  // takes precedence over a change seen at the same time, which the next wait reports.
  virtual Wake wait(int64_t deadlineNanos) = 0;
  // Ends the current wait, or the next one, as `interrupted`. Safe from any
  // thread and from a signal handler.
  virtual void interrupt() = 0;
  // Whether the system tells of changes (false: timed checks, or not started).
  virtual bool notified() const = 0;
};

enum class WatchHow {
  notifiedOrTimed,  // the system's notification, timed checks where it cannot be had
  notifiedOnly,     // the system's notification, or no watch at all
  timedOnly,        // timed checks alone
};

// Watches the one name `name` in `folder`: the file written and closed, its
// attributes changed, replaced by a rename over it, removed, renamed away, and
// the name appearing while it stands for nothing. Other names in the folder
// wake nothing. The timed check compares the file's metadata (identity, size,
// change times) every `periodNanos`, keeping its phase. Null only for
// `notifiedOnly` where notification cannot be had (no support, the limit of
// watches reached, the folder missing). Deadlines are read on `clock`, which
// must outlive the watch; signals do not end a wait.
std::unique_ptr<FolderWatch> watchName(const std::string& folder, const std::string& name,
                                       int64_t periodNanos, WatchHow how, const Clock& clock = systemClock());

// Watches `folder` for names that `matters` accepts arriving in it (renamed
// in, or closed after writing). Made unstarted (start() begins it). Where the
// folder is removed or moved away, nothing more could come for its path: the
// watch reports a change and goes on with timed checks. A timed check is a
// change reported after each `periodNanos` of waiting, for the caller to look.
// `notifiedOnly` is taken as `notifiedOrTimed`: a started arrival watch always
// watches.
std::unique_ptr<FolderWatch> watchArrivals(const std::string& folder,
                                           std::function<bool(std::string_view)> matters, int64_t periodNanos,
                                           WatchHow how, const Clock& clock = systemClock());

}  // namespace pb
