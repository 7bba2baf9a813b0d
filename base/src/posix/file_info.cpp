#include <pagebridge/base/file_info.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pb {

Result<FileInfo> fileInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, errno);
  FileInfo info;
  info.folder = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.permissions = static_cast<unsigned>(st.st_mode & 07777);
  info.owner = static_cast<int64_t>(st.st_uid);
  info.ownedByThisUser = st.st_uid == ::geteuid();
  info.size = static_cast<int64_t>(st.st_size);
  info.modifiedNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

}  // namespace pb
