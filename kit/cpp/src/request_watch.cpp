#include <pagebridge/request_queue.h>
#include <pagebridge/request_watch.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace pb::kit {
namespace {

using Steady = std::chrono::steady_clock;

int millisUntil(Steady::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

}  // namespace

RequestWatch::RequestWatch(std::string ipcDir, Mode mode, std::chrono::milliseconds pollEvery)
    : ipcDir_(std::move(ipcDir)), mode_(mode), pollEvery_(pollEvery) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RequestWatch::~RequestWatch() {
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void RequestWatch::arm() {
  if (armed_) return;
  armed_ = true;
  if (mode_ == Mode::timedOnly) return;
  inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotifyFd_ < 0) return;
  // The helper renames each request file into place; a close after writing
  // covers a writer that does not.
  if (::inotify_add_watch(inotifyFd_, ipcDir_.c_str(),
                          IN_MOVED_TO | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    fallBackToTimed();
  }
}

void RequestWatch::fallBackToTimed() {
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  inotifyFd_ = -1;
}

bool RequestWatch::drainEvents() {
  alignas(inotify_event) char buf[8192];
  bool request = false;
  while (true) {
    ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return request;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        request = true;  // events were lost: only a look can tell
      } else if (e->mask & (IN_IGNORED | IN_MOVE_SELF)) {
        // The folder went away or was moved: nothing more for its path will come from this watch.
        fallBackToTimed();
        return true;
      } else if (e->len > 0 && parseRequestName(e->name)) {
        request = true;
      }
    }
  }
}

RequestWatch::Wake RequestWatch::wait(std::chrono::milliseconds timeout) {
  arm();
  const Steady::time_point deadline = Steady::now() + timeout;
  while (true) {
    int left = millisUntil(deadline);
    const bool timed = inotifyFd_ < 0;
    const int slice = timed && left > pollEvery_.count() ? static_cast<int>(pollEvery_.count()) : left;
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    int ready = ::poll(fds, timed ? 1 : 2, slice);
    if (ready < 0) {
      if (errno == EINTR) return Wake::interrupted;
      // Nothing here fails for good; do not spin if it does.
      if (left > 0) ::usleep(static_cast<useconds_t>(std::min(left, 20)) * 1000);
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count = 0;
      ssize_t r = ::read(wakeFd_, &count, sizeof count);
      (void)r;
      return Wake::interrupted;
    }
    if (ready > 0 && !timed && (fds[1].revents & POLLIN) && drainEvents()) return Wake::look;
    if (millisUntil(deadline) == 0) return Wake::timeout;
    if (timed && ready == 0) return Wake::look;
  }
}

void RequestWatch::interrupt() {
  uint64_t one = 1;
  ssize_t w = ::write(wakeFd_, &one, sizeof one);
  (void)w;
}

}  // namespace pb::kit
