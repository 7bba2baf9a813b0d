// A small io_uring owned by one thread, used to make many socket receives or
// sends, and closes of files already read, in one system call. Every entry is non-blocking and the caller
// waits for all of them at once, so the ring never holds work between calls; where the kernel offers no
// io_uring (too old, disabled, filtered) there is none.
#pragma once

#include <linux/io_uring.h>

#include <cstddef>
#include <cstdint>
#include <memory>

struct msghdr;

namespace pb::http {

class IoRing {
 public:
  // A ring with room for `entries` (a power of two) operations per round, or
  // null where io_uring cannot be used. Only the calling thread may use it.
  static std::unique_ptr<IoRing> create(unsigned entries);
  ~IoRing();
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;

  bool full() const { return queued_ == sqEntries_; }
  bool empty() const { return queued_ == 0; }
  // Queue one receive or send, never waiting on the socket; its result comes
  // back with `tag`. Only while !full().
  void recv(int fd, void* buf, size_t len, uint64_t tag);
  void send(int fd, const void* buf, size_t len, int flags, uint64_t tag);
  // A gathered send; `msg` and its pieces stay unchanged until run() returns.
  void sendMessage(int fd, const msghdr* msg, int flags, uint64_t tag);
  void close(int fd, uint64_t tag);

  // Submits what is queued, waits for every result and calls done(tag, result)
  // for each, result being a byte count or -errno. False if the ring failed;
  // the operations then did not run.
  template <class Done>
  bool run(Done&& done) {
    if (queued_ == 0) return true;
    const unsigned want = queued_;
    if (!submitAndWait(want)) return false;
    unsigned head = *cqHead_;
    const unsigned tail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
      const io_uring_cqe& c = cqes_[head & cqMask_];
      done(c.user_data, c.res);
    }
    __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
    return true;
  }

 private:
  IoRing() = default;
  io_uring_sqe* nextEntry();
  bool submitAndWait(unsigned count);

  int fd_ = -1;
  void* sqRing_ = nullptr;
  size_t sqRingBytes_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  size_t sqesBytes_ = 0;
  unsigned* sqTail_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned sqEntries_ = 0;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  unsigned queued_ = 0;
};

}  // namespace pb::http
