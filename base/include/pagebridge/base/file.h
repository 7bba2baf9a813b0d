// Open files: an owning handle that closes its file in one place, opening a
// file for reading by name or by a name in an open folder, what an open file
// is (its metadata), and reading it at a position without moving its offset.
// The helper serves files from these handles; the HTTP driver sends ranges of
// them by their native number.
#pragma once

#include <pagebridge/base/file_info.h>
#include <pagebridge/base/result.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace pb {

// The system's number for an open file: a descriptor on POSIX; on Windows a C
// runtime descriptor over the file's handle (its handle is _get_osfhandle's).
using NativeFile = int;
inline constexpr NativeFile kNoFile = -1;

// Closes `native` (the one place files are closed, on Windows the descriptor
// with its handle); the system's error number, 0 when closed.
int closeNativeFile(NativeFile native);

// An open file, closed when the handle goes unless released first.
class File {
 public:
  File() = default;
  // Takes over `native` (kNoFile for none).
  explicit File(NativeFile native) : native_(native) {}
  File(File&& o) noexcept : native_(std::exchange(o.native_, kNoFile)) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      close();
      native_ = std::exchange(o.native_, kNoFile);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  bool valid() const { return native_ != kNoFile; }
  NativeFile native() const { return native_; }
  // Gives the file up without closing it: the caller closes it now.
  NativeFile release() { return std::exchange(native_, kNoFile); }
  // Closes the file now; the system's error number of the close, 0 when it
  // went well or nothing was open.
  int close() { return valid() ? closeNativeFile(release()) : 0; }

 private:
  NativeFile native_ = kNoFile;
};

// Opens `path` for reading without blocking (a FIFO put in a file's place
// cannot stall the reader; nothing changes for regular files and folders),
// closed in child processes, never becoming a controlling terminal. Links are
// followed. "open PATH: reason" with the system's number as the code. On
// Windows the file is shared for reading, writing and deleting (no writer is
// refused for it), and a folder opens too.
Result<File> openForReading(const std::string& path);

// openForReading for `name`, resolved from the open folder `folder`. Errors
// name `name`. On Windows either separator divides `name`, and ".." is refused.
Result<File> openForReadingAt(NativeFile folder, const std::string& name);

// The metadata of the open file `native`; "stat: reason" when there is none.
Result<FileInfo> fileInfoOf(NativeFile native);

// Reads at most `count` bytes at `offset` into `into` in one read, leaving the
// file's offset where it was: how many (0 at the end of the file), or "read:
// reason". On Windows the read moves the offset and it is put back, so two
// threads must not read one file's offset meanwhile.
Result<size_t> readAt(NativeFile native, int64_t offset, char* into, size_t count);

// readAt until `count` bytes are read or the file ends or fails: how many were read.
size_t readFullyAt(NativeFile native, int64_t offset, char* into, size_t count);

}  // namespace pb
