// The platform's pieces under the folder watches (folder_watch.h): the wake-up
// one thread gives another's wait, and the system's notification of changes.
// Their bodies are per platform (linux/, portable/); the watches that use them
// are in posix/folder_watch.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pb::watch_parts {

// A descriptor that becomes readable when raised and stays so until cleared.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return readFd_ >= 0; }
  int fd() const { return readFd_; }
  // Safe from any thread and from a signal handler.
  void raise();
  void clear();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;  // the same as readFd_ where one descriptor does both
};

// The system's notification for one watch: a descriptor readable when events
// wait, and the reading of them.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual int fd() const = 0;
  // Reads pending events; whether one concerns the watched names (or events
  // were lost). Sets `*ended` when no more will come for the folder's path.
  virtual bool drain(bool* ended) = 0;
};

// For the one name `name` in `folder` (see watchName); null where none can be had.
std::unique_ptr<Notifier> notifyName(const std::string& folder, const std::string& name);
// For arrivals of the names `matters` accepts (see watchArrivals); null where none can be had.
std::unique_ptr<Notifier> notifyArrivals(const std::string& folder,
                                         const std::function<bool(std::string_view)>& matters);

}  // namespace pb::watch_parts
