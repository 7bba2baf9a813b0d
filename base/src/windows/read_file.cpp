#include <fcntl.h>
#include <io.h>
#include <pagebridge/base/read_file.h>
#include <windows.h>

#include <algorithm>

#include "wide.h"

namespace pb {
namespace {

// The most one ReadFile call is asked for (its count is 32 bits).
constexpr size_t kReadChunk = size_t{1} << 30;

// "An operation is not supported on a directory", which MinGW lacks.
constexpr DWORD kDirectoryNotSupported = 336;

}  // namespace

Result<OpenRegularFile> openRegularFile(const std::string& path) {
  const std::optional<std::wstring> name = windows::wide(path);
  if (!name) return windows::unnamedPathError("open", path);
  // Every sharing mode: a writer replacing the file, or deleting it, is never
  // refused because of this reader. Backup semantics opens a folder too, so
  // that it is told apart below rather than refused as "access denied".
  HANDLE h = CreateFileW(name->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fileError("open", path, static_cast<int>(GetLastError()));
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return fileError("open", path, ERROR_TOO_MANY_OPEN_FILES);
  }
  return takeRegularFile(fd, path);
}

Result<OpenRegularFile> takeRegularFile(int fd, const std::string& path) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  BY_HANDLE_FILE_INFORMATION info{};
  int err = 0;
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(h, &info)) {
    err = ERROR_INVALID_PARAMETER;  // a device, a pipe: nothing with a size and an end
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    err = kDirectoryNotSupported;
  }
  if (err != 0) {
    _close(fd);
    return fileError("read", path, err);
  }
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  return OpenRegularFile{fd, static_cast<size_t>(size)};
}

Result<std::string> readToEnd(const OpenRegularFile& file, const std::string& path, size_t limit) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(file.fd));
  if (h == INVALID_HANDLE_VALUE) return fileError("read", path, ERROR_INVALID_HANDLE);
  std::string out;
  // One spare byte lets the common case end with a single short read.
  out.resize(std::min(file.size, limit - 1) + 1);
  size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(out.size() * 2, limit));
    const size_t room = std::min({out.size(), limit, got + kReadChunk}) - got;
    DWORD n = 0;
    if (!ReadFile(h, out.data() + got, static_cast<DWORD>(room), &n, nullptr)) {
      return fileError("read", path, static_cast<int>(GetLastError()));
    }
    if (n == 0) break;
    got += n;
    if (n < room && got == file.size) break;
  }
  out.resize(got);
  return out;
}

Result<std::string> readWholeFile(const std::string& path, size_t limit) {
  Result<OpenRegularFile> file = openRegularFile(path);
  if (!file) return file.error();
  Result<std::string> bytes = readToEnd(file.value(), path, limit);
  // Held no longer than the read: an open handle stops the file's replacement.
  _close(file.value().fd);
  return bytes;
}

}  // namespace pb
