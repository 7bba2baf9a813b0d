// An exclusive lock on a file, held for as long as the object lives: the one
// plugin per shared folder. The lock belongs to the open file, so a second
// lock on the same file is refused even within this process; it is the lock
// the Python kit takes too (flock), so plugins of either kit refuse each other.
#pragma once

#include <pagebridge/base/result.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace pb {

class FileLock {
 public:
  // Opens `path` for reading and writing (creating it with mode 0600, never
  // through a link, without waiting on a FIFO planted there) and locks it
  // without waiting. A FileLock that holds the lock, or, when another holds
  // it, one that does not (see held()); an error when the file cannot be
  // opened ("open PATH: reason") or locked for another reason ("lock PATH:
  // reason").
  static Result<FileLock> take(const std::string& path);

  FileLock() = default;
  ~FileLock();  // releases the lock; the file stays
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // True when this object holds the lock; false when another held it at take().
  bool held() const { return held_; }
  // Up to `max` bytes from the file's start (what the holder wrote there);
  // empty when it cannot be read.
  std::string firstBytes(size_t max) const;
  // Makes `bytes` the file's whole content: "truncate PATH: reason", "write
  // PATH: reason".
  Status replaceContent(std::string_view bytes);

 private:
  FileLock(int fd, bool held, std::string path) : fd_(fd), held_(held), path_(std::move(path)) {}
  void release();

  int fd_ = -1;
  bool held_ = false;
  std::string path_;
};

}  // namespace pb
