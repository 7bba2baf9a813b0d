#include "front/state_endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "front/request_guard.h"
#include "process/clock.h"

namespace pb {
namespace {

constexpr std::string_view kStartingState = "{\"version\":0,\"phase\":\"starting\"}";

// A read buffer on the stack for the usual small state, on the heap past that;
// the heap buffer is handed to the answer whole, so a large state is held once
// while it goes out.
class ReadBuffer {
 public:
  char* data() { return onHeap_ ? heap_.data() : stack_; }
  size_t capacity() const { return onHeap_ ? heap_.size() : sizeof stack_; }
  // Keeps the first `used` bytes.
  void grow(size_t want) {
    if (!onHeap_) {
      heap_.assign(stack_, used);
      onHeap_ = true;
    }
    heap_.resize(want);
  }
  // Writes the bytes read as the body.
  void writeTo(http::ResponseWriter& w) {
    if (!onHeap_) {
      w.write(std::string_view(stack_, used));
      return;
    }
    heap_.resize(used);
    w.writeBuffer(std::move(heap_));
  }
  // The bytes read, as a string of their own.
  std::string take() {
    if (!onHeap_) return std::string(stack_, used);
    heap_.resize(used);
    return std::move(heap_);
  }
  size_t used = 0;

 private:
  char stack_[8192];
  bool onHeap_ = false;
  std::string heap_;
};

// Reads the regular file at `path` to its end into `buf`. The file may grow or
// shrink meanwhile: its size only sizes the first read, and reading stops at EOF.
// The file goes back through `w` when an answer is being written, else is closed.
// `info`, when given, receives the file's metadata.
bool readRegularFile(http::ResponseWriter* w, const std::string& path, ReadBuffer& buf,
                     struct stat* info = nullptr) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the thread.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    // One spare byte lets the common case end with a single short read.
    const size_t size = static_cast<size_t>(st.st_size);
    if (size + 1 > buf.capacity()) buf.grow(size + 1);
    while (true) {
      if (buf.used == buf.capacity()) buf.grow(buf.capacity() * 2);
      const size_t room = buf.capacity() - buf.used;
      ssize_t n = ::read(fd, buf.data() + buf.used, room);
      if (n > 0) {
        buf.used += static_cast<size_t>(n);
        // A regular file reads short only at its end; the size rules out files
        // (in /proc, say) that report 0 and hand out their bytes in pieces.
        if (static_cast<size_t>(n) < room && buf.used == size) break;
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
  }
  if (ok && info) *info = st;
  if (w) {
    w->closeFile(fd);
  } else {
    ::close(fd);
  }
  return ok;
}

}  // namespace

void handleState(http::ResponseWriter& w, const http::Request& r, const std::string& statePath) {
  http::Headers& h = w.header();
  h.set("Cache-Control", "no-store");
  if (!requestHostAllowed(r)) {
    http::httpError(w, "host not allowed", 403);
    return;
  }
  h.set("Content-Type", "application/json");
  ReadBuffer buf;
  const bool read = readRegularFile(&w, statePath, buf);
  w.writeHeader(200);
  if (!read) {
    w.write(kStartingState);
  } else if (buf.used > 0) {
    buf.writeTo(w);
  }
}

StateSnapshot currentState(const std::string& statePath) {
  ReadBuffer buf;
  struct stat st {};
  StateSnapshot snap;
  if (!readRegularFile(nullptr, statePath, buf, &st)) {
    snap.body = kStartingState;
    return snap;
  }
  snap.body = buf.take();
  snap.fromFile = true;
  snap.device = st.st_dev;
  snap.inode = st.st_ino;
  snap.size = st.st_size;
  snap.modifiedNanos = st.st_mtim.tv_sec * kNanosPerSecond + st.st_mtim.tv_nsec;
  snap.changedNanos = st.st_ctim.tv_sec * kNanosPerSecond + st.st_ctim.tv_nsec;
  return snap;
}

bool StateSnapshot::sameAs(const StateSnapshot& o) const {
  return fromFile == o.fromFile && device == o.device && inode == o.inode && size == o.size &&
         modifiedNanos == o.modifiedNanos && changedNanos == o.changedNanos && body == o.body;
}

}  // namespace pb
