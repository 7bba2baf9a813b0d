// One plugin per shared folder: a bridge holds an exclusive flock on the
// folder's plugin.lock for as long as it uses the folder. A second plugin (or a
// second bridge in the same process: flock locks belong to the open file) is
// refused at once with the pid of the one that holds it.
#pragma once

#include <pagebridge/base/file_lock.h>
#include <pagebridge/result.h>

#include <string>
#include <utility>

namespace pb::kit {

class FolderLock {
 public:
  FolderLock() = default;  // holds nothing; destroying one releases it, and the lock file stays

  // Opens (creating it 0600, never through a link) and locks kLockFile in
  // `ipcDir` without waiting, then writes this process's pid into it. Held by
  // someone else: "shared folder IPCDIR is in use by another plugin (pid N)",
  // N read from the file, "unknown" when it holds none.
  static Result<FolderLock> take(const std::string& ipcDir);

  bool held() const { return lock_.held(); }

 private:
  explicit FolderLock(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

}  // namespace pb::kit
