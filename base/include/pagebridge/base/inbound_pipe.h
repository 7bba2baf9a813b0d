// A pipe from a child process to this one (the helper's standard error, read
// by the plugin kit): one thread reads it as bytes come, and another can tell
// that thread to stop waiting once the child has ended, even when a copy of
// the write end lives on elsewhere.
#pragma once

#include <pagebridge/base/result.h>

#include <string>
#include <string_view>

namespace pb {

class InboundPipe {
 public:
  // Both ends are closed on exec; "pipe: reason".
  static Result<InboundPipe> open();

  InboundPipe() = default;
  ~InboundPipe();
  InboundPipe(InboundPipe&& other) noexcept;
  InboundPipe& operator=(InboundPipe&& other) noexcept;
  InboundPipe(const InboundPipe&) = delete;
  InboundPipe& operator=(const InboundPipe&) = delete;

  // The write end, for the child's standard error (see spawnProcess); -1 once closed.
  int writeEnd() const { return writeFd_; }
  // Closes this process's copy of the write end, once the child holds its own.
  void closeWriteEnd();

  enum class Read {
    bytes,  // some bytes were appended to `out`
    ended,  // every writer has closed the pipe, reading failed, or stopWaiting()
            // was called and the pipe holds nothing more
  };
  // Appends what the pipe holds to `out`, waiting for bytes when it holds none.
  Read readSome(std::string& out);
  // Makes a readSome() under way, and every later one, stop waiting: it takes
  // what the pipe still holds without waiting, then ends. Safe from any thread.
  void stopWaiting();

 private:
  void closeAll();

  int readFd_ = -1;
  int writeFd_ = -1;
  int stopReadFd_ = -1;
  int stopWriteFd_ = -1;
  bool stopping_ = false;  // seen by the reading thread only
};

// Writes all of `bytes` to descriptor `fd`, resuming after signals and short
// writes; gives up at the first failure (the reader has gone: what is lost is lost).
void writeAll(int fd, std::string_view bytes);

}  // namespace pb
