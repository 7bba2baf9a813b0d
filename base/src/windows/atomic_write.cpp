#include <pagebridge/base/atomic_write.h>
#include <pagebridge/base/clock.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "wide.h"

namespace pb {
namespace {

using windows::OwnedHandle;

// The most one WriteFile call is given (its count is 32 bits).
constexpr size_t kWriteChunk = size_t{1} << 30;

// The class of SetFileInformationByHandle for a rename with flags (Windows 10
// 1607 and later), which MinGW declares only for later targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Between two tries of a refused rename.
constexpr DWORD kRetryPauseMillis = 2;

std::optional<Error> writeAll(HANDLE h, const std::string& name, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(bytes.size(), kWriteChunk));
    if (!WriteFile(h, bytes.data(), want, &n, nullptr)) {
      return fileError("write", name, static_cast<int>(GetLastError()));
    }
    if (n == 0) return Error{"write " + name + ": short write", 0};
    bytes.remove_prefix(n);
  }
  return std::nullopt;
}

// Removes what stands at `name` without following it: a link or other reparse
// point is removed itself, a read-only file loses that mark first. A folder
// is left where it is; its error is `refusal`.
std::optional<DWORD> removePlanted(const std::wstring& name, DWORD refusal) {
  OwnedHandle h(CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return err;
    // Gone meanwhile, or a link to nothing where the system follows links to open them (Wine's
    // Unix links): DeleteFileW removes a link itself, never what it names.
    if (!DeleteFileW(name.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return GetLastError();
    return std::nullopt;
  }
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) return GetLastError();
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return refusal;
  }
  if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO writable{};
    writable.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h.get(), FileBasicInfo, &writable, sizeof writable))
      return GetLastError();
  }
  FILE_DISPOSITION_INFO dispose{TRUE};
  if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose))
    return GetLastError();
  return std::nullopt;
}

// Creates `tmp` new and empty, open for writing and for its own rename.
Result<HANDLE> createTemporary(const std::wstring& tmp, const std::string& tmpName) {
  const auto create = [&] {
    // OPEN_REPARSE_POINT: a link planted at the name is never followed.
    return CreateFileW(tmp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE h = create();
  if (h != INVALID_HANDLE_VALUE) return h;
  DWORD err = GetLastError();
  if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) {
    return fileError("open", tmpName, static_cast<int>(err));
  }
  if (std::optional<DWORD> removeErr = removePlanted(tmp, err)) {
    return *removeErr == err ? fileError("open", tmpName, static_cast<int>(err))
                             : fileError("remove", tmpName, static_cast<int>(*removeErr));
  }
  // CREATE_NEW again: whatever is planted meanwhile fails the open rather than being followed.
  h = create();
  if (h == INVALID_HANDLE_VALUE) return fileError("open", tmpName, static_cast<int>(GetLastError()));
  return h;
}

bool refusedByAnOpenHandle(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
}

// Renames the open file `h` to `target` with POSIX semantics, replacing it
// even while others hold it open; 0, or the system's error.
DWORD renameReplacingOpen(HANDLE h, const std::wstring& target) {
  const size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, target.data(), nameBytes);
  if (SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()))) return 0;
  return GetLastError();
}

// Whether the system lacks the POSIX-semantics rename (before Windows 10 1809,
// file systems other than NTFS, Wine).
bool renameUnsupported(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION;
}

}  // namespace

Status writeAtomically(const std::string& path, std::string_view bytes) {
  const std::string tmpName = path + ".tmp";
  const std::optional<std::wstring> target = windows::wide(path);
  const std::optional<std::wstring> tmp = windows::wide(tmpName);
  if (!target || !tmp) return windows::unnamedPathError("open", tmpName);
  Result<HANDLE> created = createTemporary(*tmp, tmpName);
  if (!created) return created.error();
  OwnedHandle file(created.value());
  std::optional<Error> failed = writeAll(file.get(), tmpName, bytes);
  if (failed) {
    file.close();
    DeleteFileW(tmp->c_str());
    return *failed;
  }

  // A file cannot replace a folder; that reads as "file exists", empty folder or not.
  const DWORD targetAttributes = GetFileAttributesW(target->c_str());
  DWORD err = 0;
  if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(targetAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    err = ERROR_FILE_EXISTS;
  }
  const Clock& clock = systemClock();
  const int64_t deadline = clock.monotonicNanos() + kReplaceRetryNanos;
  bool fallback = false;
  while (err == 0) {
    err = renameReplacingOpen(file.get(), *target);
    if (err == 0) {
      file.close();  // renamed: nothing is lost if the close fails
      return Ok{};
    }
    if (renameUnsupported(err)) {
      fallback = true;
    } else if (refusedByAnOpenHandle(err) && clock.monotonicNanos() < deadline) {
      Sleep(kRetryPauseMillis);
      err = 0;
    }
  }
  const DWORD closeErr = file.close();
  if (fallback && closeErr != 0) {
    DeleteFileW(tmp->c_str());
    return fileError("close", tmpName, static_cast<int>(closeErr));
  }
  while (fallback) {
    if (MoveFileExW(tmp->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING)) return Ok{};
    err = GetLastError();
    fallback = refusedByAnOpenHandle(err) && clock.monotonicNanos() < deadline;
    if (fallback) Sleep(kRetryPauseMillis);
  }
  DeleteFileW(tmp->c_str());
  return renameError(tmpName, path, static_cast<int>(err));
}

}  // namespace pb
