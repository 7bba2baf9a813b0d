// Waiting for the page's next action without listing the shared folder over
// and over: the base's folder watch (pagebridge/base/folder_watch.h) wakes the
// waiter when the helper renames a request file into place. Where the system's
// notification cannot be had (no support, no watch left, the folder gone) the
// wait falls back to a look every `pollEvery`.
#pragma once

#include <pagebridge/base/folder_watch.h>

#include <chrono>
#include <memory>
#include <string>

namespace pb::kit {

class RequestWatch {
 public:
  enum class Mode { inotifyOrTimed, timedOnly };

  explicit RequestWatch(std::string ipcDir, Mode mode = Mode::inotifyOrTimed,
                        std::chrono::milliseconds pollEvery = std::chrono::milliseconds(20));
  ~RequestWatch();
  RequestWatch(const RequestWatch&) = delete;
  RequestWatch& operator=(const RequestWatch&) = delete;

  // Starts watching; every request file that lands after this returns makes a
  // later wait() return `look`. Idempotent. Call before looking at the folder,
  // so that nothing arriving between the look and the wait is missed.
  void arm();
  // Whether waits are woken by the system's notification (false: timed looks).
  bool notified() const { return watch_->notified(); }

  enum class Wake {
    look,         // a request file may have arrived: take the folder's requests
    timeout,      // `timeout` passed with none
    interrupted,  // interrupt() was called, or a signal handler ran on this thread
  };
  // Blocks the calling thread until one of the above. One waiting thread at a time.
  Wake wait(std::chrono::milliseconds timeout);

  // Makes the current wait, or the next one, return `interrupted`. Safe from
  // any thread and from a signal handler.
  void interrupt();

 private:
  std::unique_ptr<pb::FolderWatch> watch_;
};

}  // namespace pb::kit
