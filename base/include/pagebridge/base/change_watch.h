// A synchronous watch on files and folders, for answers kept in memory that must
// be exactly as fresh as the file: a change whose system call has completed is
// already waiting in the watch, and takeChanges() hands it over without
// blocking. Linux has one (inotify); where there is none (the portable build,
// Windows) open() says so and nothing may be kept.
// Writes through a shared memory map are not changes it sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pb {

// One reported change.
struct WatchedChange {
  int watch = -1;      // the watch it concerns
  std::string name;    // in a watched folder: the name in it that changed; "" for the watched item itself
  bool ended = false;  // the watch is gone (its item removed): the number may be given again
};

class ChangeWatch {
 public:
  // A new watch, or nullptr where this system has no synchronous one.
  static std::unique_ptr<ChangeWatch> open();
  virtual ~ChangeWatch() = default;

  // Watches the folder `path` for names created, removed, renamed in or out,
  // their metadata changed, and for itself being changed, removed or moved.
  // The last element is not followed when it is a link: that fails. Returns the
  // watch (the same one for the same folder), or -1.
  virtual int watchFolder(const std::string& path) = 0;
  // Watches the file `path` (a link not followed) for its content, size,
  // metadata, removal or move. Returns the watch, or -1.
  virtual int watchFile(const std::string& path) = 0;

  // Appends every change reported since the last call, without blocking. False
  // when changes were lost (the queue overflowed or could not be read): then
  // every watch must be taken as changed.
  virtual bool takeChanges(std::vector<WatchedChange>& out) = 0;
};

// A file read whole for keeping in memory, and its modification time.
struct HoldableFile {
  std::string bytes;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanos = 0;  // within the second
};

// Reads `path` whole when it is a regular file, not a link, on a local file
// system, of at most `maxBytes` bytes, and unchanged (size and times) while it
// was read; nullopt otherwise.
std::optional<HoldableFile> readHoldableFile(const std::string& path, size_t maxBytes);

}  // namespace pb
