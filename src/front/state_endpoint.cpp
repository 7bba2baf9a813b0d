#include "front/state_endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "front/http/file_closer.h"
#include "front/request_guard.h"

namespace pb {
namespace {

constexpr std::string_view kStartingState = "{\"version\":0,\"phase\":\"starting\"}";

// A read buffer on the stack for the usual small state, on the heap past that.
class ReadBuffer {
 public:
  char* data() { return heap_ ? heap_.get() : stack_; }
  size_t capacity() const { return heap_ ? heapSize_ : sizeof stack_; }
  // Keeps the first `used` bytes.
  void grow(size_t want) {
    auto bigger = std::make_unique_for_overwrite<char[]>(want);
    memcpy(bigger.get(), data(), used);
    heap_ = std::move(bigger);
    heapSize_ = want;
  }
  size_t used = 0;

 private:
  char stack_[8192];
  std::unique_ptr<char[]> heap_;
  size_t heapSize_ = 0;
};

// Reads the regular file at `path` to its end into `buf`. The file may grow or
// shrink meanwhile: its size only sizes the first read, and reading stops at EOF.
bool readRegularFile(const std::string& path, ReadBuffer& buf) {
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
  http::closeFile(fd);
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
  std::string_view body = kStartingState;
  if (readRegularFile(statePath, buf)) body = std::string_view(buf.data(), buf.used);
  w.writeHeader(200);
  if (!body.empty()) w.write(body);
}

std::string currentStateBody(const std::string& statePath) {
  ReadBuffer buf;
  if (!readRegularFile(statePath, buf)) return std::string(kStartingState);
  return std::string(buf.data(), buf.used);
}

}  // namespace pb
