#include <aclapi.h>
#include <pagebridge/base/file_info.h>
#include <windows.h>

#include "security.h"
#include "wide.h"

namespace pb {
namespace {

// 100 ns ticks from 1601 to the Unix epoch.
constexpr int64_t kUnixEpochTicks = 116444736000000000;

int64_t unixNanos(FILETIME t) {
  const int64_t ticks = static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime);
  return (ticks - kUnixEpochTicks) * 100;
}

}  // namespace

Result<FileInfo> fileInfo(const std::string& path) {
  const std::optional<std::wstring> name = windows::wide(path);
  if (!name) return windows::unnamedPathError("stat", path);
  // No OPEN_REPARSE_POINT: links are followed, as stat() follows them.
  windows::OwnedHandle h(CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fileError("stat", path, static_cast<int>(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return fileError("stat", path, static_cast<int>(GetLastError()));
  FileInfo out;
  out.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out.regular = !out.folder && GetFileType(h.get()) == FILE_TYPE_DISK;
  // Windows keeps no permission bits: the read-only mark is all they can tell.
  const bool readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 && !out.folder;
  out.permissions = (readOnly ? 0444u : 0666u) | (out.folder ? 0111u : 0u);
  out.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  out.modifiedNanos = unixNanos(info.ftLastWriteTime);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) == ERROR_SUCCESS &&
      owner != nullptr && IsValidSid(owner)) {
    const UCHAR count = *GetSidSubAuthorityCount(owner);
    if (count > 0) out.owner = static_cast<int64_t>(*GetSidSubAuthority(owner, count - 1));
    const std::string me = windows::currentUserSid();
    out.ownedByThisUser = !me.empty() && EqualSid(owner, const_cast<char*>(me.data()));
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  return out;
}

}  // namespace pb
