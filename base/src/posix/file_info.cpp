/*
 * Turns the system's stat record into a FileInfo and answers yes-or-no questions about a path.
 * fileInfo follows links with stat and hands the record to infoFromStat, which compares the owner
 * with thisUser(). A failed stat becomes a fileError holding errno, whereas pathExists and mayRead
 * fold every failure into false.
 */
#include <fcntl.h>
#include <pagebridge/base/file_info.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "posix/stat_info.h"

namespace pb {

int64_t thisUser() {
  // Read once: the process never changes its user.
  static const int64_t self = static_cast<int64_t>(::geteuid());
  return self;
}

namespace {

// Seconds and nanoseconds as nanoseconds since the epoch, held at the ends of
// the range for times past the year 2262 (or before 1677).
int64_t nanosOf(int64_t seconds, long nanos) {
  constexpr int64_t kPerSecond = 1000000000;
  // The margin of one second leaves room for `nanos`: 9223372035 seconds and 999999999 ns still
  // fit in int64_t, while 9223372036 seconds are held at INT64_MAX.
  if (seconds > INT64_MAX / kPerSecond - 1) return INT64_MAX;
  if (seconds < INT64_MIN / kPerSecond + 1) return INT64_MIN;
  return seconds * kPerSecond + nanos;
}

}  // namespace

FileInfo infoFromStat(const struct stat& st) {
  FileInfo info;
  info.folder = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.permissions = static_cast<unsigned>(st.st_mode & 07777);
  info.owner = static_cast<int64_t>(st.st_uid);
  info.ownedByThisUser = info.owner == thisUser();
  info.size = static_cast<int64_t>(st.st_size);
  info.modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.modifiedNanos = nanosOf(static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  info.changedNanos = nanosOf(static_cast<int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.fileId = static_cast<uint64_t>(st.st_ino);
  return info;
}

Result<FileInfo> fileInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, errno);
  return infoFromStat(st);
}

bool pathExists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

bool mayRead(const std::string& path) {
  // AT_EACCESS asks on behalf of the effective user, the one thisUser() reports, not the real one.
  return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

}  // namespace pb
