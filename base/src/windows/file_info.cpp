#include <aclapi.h>
#include <pagebridge/base/file_info.h>
#include <windows.h>

#include <cstdint>

#include "handle_info.h"
#include "security.h"
#include "wide.h"

namespace pb {
namespace {

// 100 ns ticks from 1601 to the Unix epoch.
constexpr int64_t kUnixEpochTicks = 116444736000000000;
constexpr int64_t kTicksPerSecond = 10000000;

int64_t ticksOf(LARGE_INTEGER t) {
  return static_cast<int64_t>(t.QuadPart) - kUnixEpochTicks;
}

// Ticks since the Unix epoch as nanoseconds, held at the ends of the range past 2262 (or before 1677).
int64_t nanosOf(int64_t ticks) {
  if (ticks > INT64_MAX / 100) return INT64_MAX;
  if (ticks < INT64_MIN / 100) return INT64_MIN;
  return ticks * 100;
}

int64_t floorSeconds(int64_t ticks) {
  return ticks / kTicksPerSecond - (ticks % kTicksPerSecond < 0 ? 1 : 0);
}

// The relative id (last part) of `sid`, the number FileInfo's owner holds.
int64_t relativeIdOf(PSID sid) {
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  return count > 0 ? static_cast<int64_t>(*GetSidSubAuthority(sid, count - 1)) : 0;
}

}  // namespace

namespace windows {

HandleInfo infoOfHandle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return {FileInfo{}, GetLastError()};
  if (!GetFileInformationByHandle(h, &info)) {
    // Wine looks for the volume of a file by its name, and finds none for a
    // file removed or replaced since it was opened: what the file itself
    // holds is told without the volume and the file's index.
    FILE_STANDARD_INFO standard{};
    if (GetLastError() != ERROR_INVALID_HANDLE ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
      return {FileInfo{}, GetLastError()};
    }
    info.dwFileAttributes = basic.FileAttributes;
    info.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(standard.EndOfFile.QuadPart) >> 32);
    info.nFileSizeLow = static_cast<DWORD>(static_cast<uint64_t>(standard.EndOfFile.QuadPart));
  }
  FileInfo out;
  out.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.folder && GetFileType(h) == FILE_TYPE_DISK;
  // Windows keeps no permission bits: the read-only mark is all they can tell.
  const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 && !out.folder;
  out.permissions = (readOnly ? 0444u : 0666u) | (out.folder ? 0111u : 0u);
  out.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  out.modifiedSeconds = floorSeconds(ticksOf(basic.LastWriteTime));
  out.modifiedNanos = nanosOf(ticksOf(basic.LastWriteTime));
  out.changedNanos = nanosOf(ticksOf(basic.ChangeTime));
  out.device = info.dwVolumeSerialNumber;
  out.fileId = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) == ERROR_SUCCESS &&
      owner != nullptr && IsValidSid(owner)) {
    out.owner = relativeIdOf(owner);
    const std::string me = currentUserSid();
    out.ownedByThisUser = !me.empty() && EqualSid(owner, const_cast<char*>(me.data()));
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  return {out, 0};
}

}  // namespace windows

int64_t thisUser() {
  // Read once: the process never changes its user.
  static const int64_t self = [] {
    std::string sid = windows::currentUserSid();
    return sid.empty() ? int64_t{-1} : relativeIdOf(sid.data());
  }();
  return self;
}

Result<FileInfo> fileInfo(const std::string& path) {
  const std::optional<std::wstring> name = windows::wide(path);
  if (!name) return windows::unnamedPathError("stat", path);
  // No OPEN_REPARSE_POINT: links are followed, as stat() follows them.
  windows::OwnedHandle h(CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fileError("stat", path, static_cast<int>(GetLastError()));
  windows::HandleInfo got = windows::infoOfHandle(h.get());
  if (got.err != 0) return fileError("stat", path, static_cast<int>(got.err));
  return got.info;
}

bool pathExists(const std::string& path) {
  const std::optional<std::wstring> name = windows::wide(path);
  return name && GetFileAttributesW(name->c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool mayRead(const std::string& path) {
  const std::optional<std::wstring> name = windows::wide(path);
  if (!name) return false;
  // Asking is opening: the access list decides, as it would for the read itself.
  windows::OwnedHandle h(CreateFileW(name->c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return h.valid();
}

}  // namespace pb
