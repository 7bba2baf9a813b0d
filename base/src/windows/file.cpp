// windows.h first: winternl.h takes its types from it.
// clang-format off
#include <windows.h>
#include <winternl.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <pagebridge/base/file.h>

#include <algorithm>
#include <cstdlib>

#include "handle_info.h"
#include "wide.h"

namespace pb {
namespace {

// The most one ReadFile call is asked for (its count is 32 bits).
constexpr size_t kReadChunk = size_t{1} << 30;

constexpr DWORD kEverySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf(NativeFile native) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(native));
}

// The C runtime descriptor over `h`, which it now owns; the error when none can be had.
Result<File> adopt(HANDLE h, std::string_view name) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return fileError("open", name, ERROR_TOO_MANY_OPEN_FILES);
  }
  return File(fd);
}

}  // namespace

int closeNativeFile(NativeFile native) {
  if (_close(native) == 0) return 0;
  return _doserrno != 0 ? static_cast<int>(_doserrno) : ERROR_INVALID_HANDLE;
}

Result<File> openForReading(const std::string& path) {
  const std::optional<std::wstring> name = windows::wide(path);
  if (!name) return windows::unnamedPathError("open", path);
  // Every sharing mode: a writer replacing the file, or deleting it, is never
  // refused because of this reader. Backup semantics opens a folder too, as
  // open() does, so that it can be listed or told apart.
  HANDLE h = CreateFileW(name->c_str(), GENERIC_READ, kEverySharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileError("open", path, static_cast<int>(GetLastError()));
  return adopt(h, path);
}

Result<File> openForReadingAt(NativeFile folder, const std::string& name) {
  const HANDLE dir = handleOf(folder);
  if (dir == INVALID_HANDLE_VALUE) return fileError("open", name, ERROR_INVALID_HANDLE);
  std::optional<std::wstring> relative = windows::wide(name);
  if (!relative || relative->empty() || relative->size() * sizeof(wchar_t) > USHRT_MAX)
    return windows::unnamedPathError("open", name);
  // The system resolves a name below a handle only with `\`; ".." is refused there.
  std::replace(relative->begin(), relative->end(), L'/', L'\\');
  UNICODE_STRING text{static_cast<USHORT>(relative->size() * sizeof(wchar_t)),
                      static_cast<USHORT>(relative->size() * sizeof(wchar_t)), relative->data()};
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // Resolved from the folder's handle itself, as openat resolves it: a folder
  // renamed meanwhile is still the one searched.
  const NTSTATUS status =
      NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                   kEverySharing, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) return fileError("open", name, static_cast<int>(RtlNtStatusToDosError(status)));
  return adopt(h, name);
}

Result<FileInfo> fileInfoOf(NativeFile native) {
  const HANDLE h = handleOf(native);
  const windows::HandleInfo got = h == INVALID_HANDLE_VALUE
                                      ? windows::HandleInfo{FileInfo{}, ERROR_INVALID_HANDLE}
                                      : windows::infoOfHandle(h);
  if (got.err != 0)
    return Error{"stat: " + systemReason(static_cast<int>(got.err)), static_cast<int>(got.err)};
  return got.info;
}

Result<size_t> readAt(NativeFile native, int64_t offset, char* into, size_t count) {
  const HANDLE h = handleOf(native);
  if (h == INVALID_HANDLE_VALUE)
    return Error{"read: " + systemReason(ERROR_INVALID_HANDLE), ERROR_INVALID_HANDLE};
  // A positional read on a handle opened for synchronous use moves its offset
  // too: the offset is put back where it stood.
  LARGE_INTEGER was{};
  const LARGE_INTEGER zero{};
  const bool kept = SetFilePointerEx(h, zero, &was, FILE_CURRENT);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD n = 0;
  const BOOL ok = ReadFile(h, into, static_cast<DWORD>(std::min(count, kReadChunk)), &n, &at);
  const DWORD err = ok ? 0 : GetLastError();
  if (kept) SetFilePointerEx(h, was, nullptr, FILE_BEGIN);
  if (!ok && err != ERROR_HANDLE_EOF)
    return Error{"read: " + systemReason(static_cast<int>(err)), static_cast<int>(err)};
  return static_cast<size_t>(n);
}

}  // namespace pb
