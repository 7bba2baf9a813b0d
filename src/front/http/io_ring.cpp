#include "front/http/io_ring.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pb::http {
namespace {

int ringSetup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, p));
}

void* mapRing(int fd, size_t bytes, off_t what) {
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, what);
  return at == MAP_FAILED ? nullptr : at;
}

}  // namespace

std::unique_ptr<IoRing> IoRing::create(unsigned entries) {
  // Newest flags first: completions are posted only when this thread asks for
  // them, and a bad entry does not stop the ones after it. A kernel that knows
  // neither set (before 5.19) gets no ring: there a MSG_DONTWAIT entry is not
  // sure to answer at once, and waiting for it would stall the loop.
  const unsigned flagSets[] = {
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER |
          IORING_SETUP_DEFER_TASKRUN,
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN,
  };
  io_uring_params p{};
  int fd = -1;
  for (unsigned flags : flagSets) {
    p = io_uring_params{};
    p.flags = flags | IORING_SETUP_CLAMP;
    fd = ringSetup(entries, &p);
    if (fd >= 0 || errno != EINVAL) break;
  }
  // ENOSYS, EPERM (disabled or filtered by a sandbox), ENOMEM: the caller makes its calls one by one.
  if (fd < 0) return nullptr;
  // Without these a completion could be dropped, or a single mapping assumed wrongly.
  if (!(p.features & IORING_FEAT_SINGLE_MMAP) || !(p.features & IORING_FEAT_NODROP)) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<IoRing> ring(new IoRing);
  ring->fd_ = fd;
  size_t sqBytes = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  size_t cqBytes = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  ring->sqRingBytes_ = sqBytes > cqBytes ? sqBytes : cqBytes;
  ring->sqRing_ = mapRing(fd, ring->sqRingBytes_, IORING_OFF_SQ_RING);
  if (!ring->sqRing_) return nullptr;
  ring->sqesBytes_ = p.sq_entries * sizeof(io_uring_sqe);
  ring->sqes_ = static_cast<io_uring_sqe*>(mapRing(fd, ring->sqesBytes_, IORING_OFF_SQES));
  if (!ring->sqes_) return nullptr;

  char* sq = static_cast<char*>(ring->sqRing_);
  ring->sqTail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
  ring->sqMask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
  ring->sqEntries_ = p.sq_entries;
  // Slot i of the index array always names entry i.
  auto* array = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
  for (unsigned i = 0; i < p.sq_entries; ++i) array[i] = i;
  char* cq = sq;
  ring->cqHead_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
  ring->cqTail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
  ring->cqMask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
  ring->cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
  return ring;
}

IoRing::~IoRing() {
  if (sqes_) ::munmap(sqes_, sqesBytes_);
  if (sqRing_) ::munmap(sqRing_, sqRingBytes_);
  if (fd_ >= 0) ::close(fd_);
}

io_uring_sqe* IoRing::nextEntry() {
  const unsigned tail = *sqTail_ + queued_;
  io_uring_sqe* e = &sqes_[tail & sqMask_];
  std::memset(e, 0, sizeof *e);
  ++queued_;
  return e;
}

void IoRing::recv(int fd, void* buf, size_t len, uint64_t tag) {
  io_uring_sqe* e = nextEntry();
  e->opcode = IORING_OP_RECV;
  e->fd = fd;
  e->addr = reinterpret_cast<uint64_t>(buf);
  e->len = static_cast<uint32_t>(len);
  // MSG_DONTWAIT: an empty socket answers EAGAIN now instead of being waited on.
  e->msg_flags = MSG_DONTWAIT;
  e->user_data = tag;
}

void IoRing::send(int fd, const void* buf, size_t len, int flags, uint64_t tag) {
  io_uring_sqe* e = nextEntry();
  e->opcode = IORING_OP_SEND;
  e->fd = fd;
  e->addr = reinterpret_cast<uint64_t>(buf);
  e->len = static_cast<uint32_t>(len);
  e->msg_flags = static_cast<uint32_t>(flags | MSG_DONTWAIT | MSG_NOSIGNAL);
  e->user_data = tag;
}

void IoRing::sendMessage(int fd, const msghdr* msg, int flags, uint64_t tag) {
  io_uring_sqe* e = nextEntry();
  e->opcode = IORING_OP_SENDMSG;
  e->fd = fd;
  e->addr = reinterpret_cast<uint64_t>(msg);
  e->len = 1;
  e->msg_flags = static_cast<uint32_t>(flags | MSG_DONTWAIT | MSG_NOSIGNAL);
  e->user_data = tag;
}

void IoRing::close(int fd, uint64_t tag) {
  io_uring_sqe* e = nextEntry();
  e->opcode = IORING_OP_CLOSE;
  e->fd = fd;
  e->user_data = tag;
}

bool IoRing::submitAndWait(unsigned count) {
  __atomic_store_n(sqTail_, *sqTail_ + count, __ATOMIC_RELEASE);
  queued_ = 0;
  unsigned submitted = 0;
  unsigned completed = 0;
  while (submitted < count || completed < count) {
    long n = ::syscall(__NR_io_uring_enter, fd_, count - submitted, count - completed, IORING_ENTER_GETEVENTS,
                       nullptr, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    submitted += static_cast<unsigned>(n);
    const unsigned ready = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE) - *cqHead_;
    completed = ready;
  }
  return true;
}

}  // namespace pb::http
