#include <io.h>
#include <pagebridge/base/read_file.h>
#include <windows.h>

#include <algorithm>

#include "handle_info.h"

namespace pb {
namespace {

// The most one ReadFile call is asked for (its count is 32 bits).
constexpr size_t kReadChunk = size_t{1} << 30;

// "An operation is not supported on a directory", which MinGW lacks.
constexpr DWORD kDirectoryNotSupported = 336;

}  // namespace

Result<OpenRegularFile> takeRegularFile(File file, const std::string& path) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(file.native()));
  windows::HandleInfo got;
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) {
    got.err = ERROR_INVALID_PARAMETER;  // a device, a pipe: nothing with a size and an end
  } else {
    got = windows::infoOfHandle(h);
    if (got.err == 0 && got.info.folder) got.err = kDirectoryNotSupported;
  }
  if (got.err != 0) return fileError("read", path, static_cast<int>(got.err));
  const size_t size = static_cast<size_t>(got.info.size);
  return OpenRegularFile{std::move(file), got.info, size};
}

Result<std::string> readToEnd(const OpenRegularFile& file, const std::string& path, size_t limit) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(file.file.native()));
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

}  // namespace pb
