#include <fcntl.h>
#include <io.h>
#include <pagebridge/base/file_lock.h>
#include <windows.h>

#include <utility>

#include "wide.h"

namespace pb {
namespace {

// Windows' locks are on byte ranges and bar other handles from reading them:
// the lock is on one byte far past any content, so that the file itself stays
// readable by those who find it locked.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;

HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

OVERLAPPED at(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

Result<FileLock> FileLock::take(const std::string& path) {
  const std::optional<std::wstring> name = windows::wide(path);
  if (!name) return windows::unnamedPathError("open", path);
  // A link planted at the name is opened itself, never followed; the lock then fails on it.
  HANDLE h = CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileError("open", path, static_cast<int>(GetLastError()));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return fileError("open", path, ERROR_TOO_MANY_OPEN_FILES);
  }
  FileLock lock(fd, false, path);
  OVERLAPPED range = at((uint64_t{kLockOffsetHigh} << 32) | kLockOffsetLow);
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    lock.held_ = true;
  } else if (const DWORD err = GetLastError(); err != ERROR_LOCK_VIOLATION) {
    return fileError("lock", path, static_cast<int>(err));
  }
  return lock;
}

std::string FileLock::firstBytes(size_t max) const {
  std::string out(max, '\0');
  OVERLAPPED start = at(0);
  DWORD n = 0;
  if (fd_ < 0 || !ReadFile(handleOf(fd_), out.data(), static_cast<DWORD>(max), &n, &start)) n = 0;
  out.resize(n);
  return out;
}

Status FileLock::replaceContent(std::string_view bytes) {
  const HANDLE h = handleOf(fd_);
  FILE_END_OF_FILE_INFO end{};
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end))
    return fileError("truncate", path_, static_cast<int>(GetLastError()));
  OVERLAPPED start = at(0);
  DWORD n = 0;
  if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, &start))
    return fileError("write", path_, static_cast<int>(GetLastError()));
  if (n != bytes.size()) return fileError("write", path_, ERROR_WRITE_FAULT);
  return Ok{};
}

}  // namespace pb
