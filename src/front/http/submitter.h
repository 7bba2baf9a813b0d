// Batched submission: the receives, sends and file closes of one event-loop
// round are asked for one by one and made together. The plain submitter makes
// each call at once; the ring submitter makes them all in one io_uring call.
// Which one a loop uses is chosen at start (IoMode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// The system's piece of a gathered send.
struct iovec;

namespace pb::http {

// Pieces of output a submitter sends in one call at most.
inline constexpr int kPiecesPerSend = 16;

// Asio is not a submitter: it selects the other driver (asio_server.h).
enum class IoMode { Plain, Ring, Asio };

class Submitter {
 public:
  virtual ~Submitter() = default;
  // Receives into `at` / sends the `count` pieces (at most kPiecesPerSend, their
  // bytes unchanged until complete()) in one gathered send, never waiting on the
  // socket; the result (bytes or -errno) comes back from complete() with `tag`.
  // A send with `more` is followed at once by more output (a file's bytes after its head).
  virtual void receive(int fd, char* at, size_t room, uint64_t tag) = 0;
  virtual void send(int fd, const iovec* pieces, int count, bool more, uint64_t tag) = 0;
  // Closes a file already read; no result.
  virtual void closeFile(int fd) = 0;
  // Makes every call asked since the last complete() and returns their results.
  virtual const std::vector<std::pair<uint64_t, long>>& complete() = 0;
  // The ring failed for good: the loop goes on with a plain submitter.
  virtual bool failed() const { return false; }
};

std::unique_ptr<Submitter> makePlainSubmitter();
// Null where the kernel offers no usable io_uring. Only the calling thread may use it.
std::unique_ptr<Submitter> makeRingSubmitter();

}  // namespace pb::http
