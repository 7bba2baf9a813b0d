// windows.h first: the other system headers take their types from it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>
// clang-format on
#include <io.h>
#include <pagebridge/base/folders.h>
#include <pagebridge/base/path.h>

#include <vector>

#include "security.h"
#include "wide.h"

namespace pb {
namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

bool isFolder(const std::wstring& name) {
  const DWORD a = GetFileAttributesW(name.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// How many names makePrivateFolder tries before it gives up on finding a free one.
constexpr int kPrivateFolderTries = 100;

constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A security descriptor that lets only the user this process runs as in, and
// passes that on to everything made inside; nullptr when it cannot be made.
PSECURITY_DESCRIPTOR ownerOnlyDescriptor() {
  const std::string sid = windows::currentUserSid();
  if (sid.empty()) return nullptr;
  wchar_t* sidText = nullptr;
  if (!ConvertSidToStringSidW(const_cast<char*>(sid.data()), &sidText)) return nullptr;
  // P: inherits nothing from the parent; one ACE: full access for the user, inherited by files and folders.
  const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sidText + L")";
  LocalFree(sidText);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return nullptr;
  }
  return descriptor;
}

Result<std::vector<FolderEntry>> listFrom(HANDLE h, const std::string& path) {
  std::vector<FolderEntry> entries;
  // Large enough for many entries per call; the names are at most 255 units each.
  alignas(LONGLONG) unsigned char buffer[64 * 1024];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (true) {
    if (!GetFileInformationByHandleEx(h, kind, buffer, sizeof buffer)) {
      const DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) return entries;
      return fileError("readdirent", path, static_cast<int>(err));
    }
    kind = FileIdBothDirectoryInfo;
    for (size_t at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // A link to a folder is a reparse point, not a folder.
        const bool folder = (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                            !(e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        entries.push_back({windows::narrow(name), folder});
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

}  // namespace

namespace {

Result<bool> makeFoldersWith(const std::string& path, SECURITY_ATTRIBUTES* security) {
  const std::optional<std::wstring> name = windows::wide(path);
  if (!name) return windows::unnamedPathError("mkdir", path);
  const DWORD attributes = GetFileAttributesW(name->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    return fileError("mkdir", path, ERROR_ALREADY_EXISTS);
  }
  // The parent first, so that an error names the element that is in the way.
  size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  if (start > 1) {
    // A drive's or a share's root is found as a folder above, never made.
    Result<bool> parent = makeFoldersWith(path.substr(0, start - 1), security);
    if (!parent) return parent;
  }
  if (!CreateDirectoryW(name->c_str(), security)) {
    const DWORD err = GetLastError();
    // Another creator won the race, or the path ends in "." or "..": a folder is all we need.
    if (isFolder(*name)) return false;
    return fileError("mkdir", path, static_cast<int>(err));
  }
  return true;
}

}  // namespace

Result<bool> makeFolders(const std::string& path, unsigned mode) {
  // Windows keeps no mode bits: a mode for the owner alone stands for an owner-only access list.
  if ((mode & 077) != 0) return makeFoldersWith(path, nullptr);
  PSECURITY_DESCRIPTOR descriptor = ownerOnlyDescriptor();
  if (descriptor == nullptr) return fileError("mkdir", path, static_cast<int>(GetLastError()));
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  Result<bool> made = makeFoldersWith(path, &security);
  LocalFree(descriptor);
  return made;
}

Result<std::vector<FolderEntry>> listFolderAt(NativeFile folder, const std::string& path) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(folder));
  if (h == INVALID_HANDLE_VALUE) return fileError("fdopendir", path, ERROR_INVALID_HANDLE);
  return listFrom(h, path);
}

Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
  const std::optional<std::wstring> name = windows::wide(path);
  if (!name) return windows::unnamedPathError("open", path);
  windows::OwnedHandle h(CreateFileW(name->c_str(), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fileError("open", path, static_cast<int>(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return fileError("open", path, static_cast<int>(GetLastError()));
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fileError("open", path, ERROR_DIRECTORY);
  return listFrom(h.get(), path);
}

std::string privateFoldersParent() {
  // %LOCALAPPDATA% is the user's own, kept off roaming profiles.
  for (const wchar_t* variable : {L"LOCALAPPDATA", L"TEMP", L"TMP"}) {
    wchar_t value[MAX_PATH + 1];
    const DWORD n = GetEnvironmentVariableW(variable, value, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH) return windows::narrow(std::wstring_view(value, n));
  }
  wchar_t temp[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, temp);
  return n > 0 && n <= MAX_PATH + 1 ? windows::narrow(std::wstring_view(temp, n)) : std::string("C:\\");
}

Result<std::string> makePrivateFolder(std::string_view parent, std::string_view prefix) {
  std::string path = childPath(parent, prefix);
  const size_t randomAt = path.size();
  path += "XXXXXX";
  PSECURITY_DESCRIPTOR descriptor = ownerOnlyDescriptor();
  if (descriptor == nullptr) return fileError("mkdtemp", path, static_cast<int>(GetLastError()));
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  DWORD err = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < kPrivateFolderTries && err == ERROR_ALREADY_EXISTS; ++attempt) {
    unsigned char random[6];
    if (BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      err = ERROR_INTERNAL_ERROR;
      break;
    }
    for (size_t i = 0; i < sizeof random; ++i)
      path[randomAt + i] = kNameCharacters[random[i] % kNameCharacters.size()];
    const std::optional<std::wstring> name = windows::wide(path);
    if (!name) {
      err = ERROR_INVALID_NAME;
      break;
    }
    err = CreateDirectoryW(name->c_str(), &security) ? 0 : GetLastError();
  }
  LocalFree(descriptor);
  if (err != 0) return fileError("mkdtemp", path, static_cast<int>(err));
  return path;
}

}  // namespace pb
