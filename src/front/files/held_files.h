// Small files answered from memory: state.json, renders and page files of at
// most kHeldFileMaxBytes each, kHeldFilesMaxBytes in all, kept while a
// synchronous change watch proves them unchanged. Before each answer the watch
// is read without blocking, so a change whose system call completed before the
// request was read is in the answer, as reading the file would give it. Only
// regular files reached from the served root without a link, on a local file
// system, are held; where the system has no such watch nothing is.
#pragma once

#include <pagebridge/base/change_watch.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pb {

inline constexpr size_t kHeldFileMaxBytes = 64 * 1024;
inline constexpr size_t kHeldFilesMaxBytes = 8 * 1024 * 1024;
// What a held file costs the budget at least, so that empty files are bounded too.
inline constexpr size_t kHeldFileLeastCharge = 1024;
// Watches the holder keeps at most; past it, everything held is let go and the
// watch begins anew.
inline constexpr size_t kHeldFilesMaxWatches = 4096;
// Files found unholdable that the holder remembers at most, so that it does not
// try them again on every request; past it, every refusal is forgotten.
inline constexpr size_t kHeldFilesMaxRefusals = 1024;

// A held copy: the file's bytes and its modification time in whole seconds (as
// files::modificationTime gives it: nullopt when it says nothing).
struct HeldFile {
  std::string bytes;
  std::optional<int64_t> modified;
};

// The copy's bytes, shared with it, for an answer to send without copying them.
inline std::shared_ptr<const std::string> sharedBytes(const std::shared_ptr<const HeldFile>& file) {
  return {file, &file->bytes};
}

class HeldFiles {
 public:
  // A holder on the system's change watch, or nullptr where there is none.
  static std::shared_ptr<HeldFiles> create();
  explicit HeldFiles(std::unique_ptr<ChangeWatch> watch);

  // The held copy of the file at `path`, after every change reported before the
  // thread's requests were read (http::requestsReadAt) has let go of what it
  // touched; nullptr when it is not held. Safe from any thread.
  std::shared_ptr<const HeldFile> find(const std::string& path);

  // Starts holding the file at `path`, where path.substr(0, rootLength) is the
  // served root ("" for the working directory) and the rest, after a slash,
  // the names below it. Holds nothing when the file does not qualify, the
  // budget is spent, or anything changed while it was read. A file that does
  // not qualify, or finds the budget spent, is remembered as refused: it is not
  // tried again until a change on its path (or room in the budget) may have made
  // it holdable.
  void hold(const std::string& path, size_t rootLength);

  size_t heldBytes();  // charged against kHeldFilesMaxBytes

 private:
  // A held file, or a refusal when `file` is null: it then holds what the
  // watches on its path reached, and a change on them forgets it.
  struct Entry {
    std::shared_ptr<const HeldFile> file;
    size_t charge = 0;  // a refusal for want of room: what the file would have cost
    // Each folder's watch from the root down, and the name in it on the way.
    std::vector<std::pair<int, std::string>> folders;
    int fileWatch = -1;
  };
  void takeChangesLocked();
  void dropLocked(const std::string& path);
  void dropAllLocked();
  bool addWatchesLocked(const std::string& path, size_t rootLength, Entry& entry);
  void addLocked(const std::string& path, Entry&& entry);
  void refuseLocked(const std::string& path, Entry&& entry);

  std::mutex mu_;
  std::unique_ptr<ChangeWatch> watch_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<int, std::vector<std::string>> dependents_;  // watch -> held paths
  size_t charged_ = 0;
  size_t refusals_ = 0;   // entries without a file
  uint64_t changes_ = 0;  // counts every change taken, so a read can tell it overlapped one
  uint64_t takenAt_ = 0;  // the moment (http::nextMoment) the last look at the changes began
  std::vector<WatchedChange> scratch_;
};

}  // namespace pb
