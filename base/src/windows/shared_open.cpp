// Windows: a link is a reparse point (a symbolic link, a junction, a mount
// point). Each element below the folder is opened as itself
// (FILE_OPEN_REPARSE_POINT) from its folder's handle; a reparse point is looked
// at through a handle that shares no deleting, so that it cannot be swapped
// between the look at its owner and the open that follows it, and followed only
// when our own user owns it.
// Not testable under Wine, which shows a Unix link as the file it points to and
// has one user: a link another user owns, and one swapped while it is examined.
// clang-format off
#include <windows.h>
#include <winternl.h>
// clang-format on
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <pagebridge/base/shared_open.h>

#include <climits>

#include "security.h"
#include "wide.h"

namespace pb {
namespace {

constexpr ULONG kEverySharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

SharedOpen failed(DWORD err) {
  return {File(), static_cast<int>(err), false};
}

SharedOpen refusedLink() {
  return {File(), ERROR_FILE_NOT_FOUND, true};
}

// Takes over `h`: a C runtime descriptor over it, as openForReading gives.
SharedOpen adopt(HANDLE h) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return failed(ERROR_TOO_MANY_OPEN_FILES);
  }
  return {File(fd), 0, false};
}

// NtCreateFile of `name` (one element) below the open folder `dir`: the
// system's error number, 0 with `*out` set when it opened.
DWORD openBelow(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG sharing, ULONG options,
                HANDLE* out) {
  if (name.empty() || name.size() * sizeof(wchar_t) > USHRT_MAX) return ERROR_INVALID_NAME;
  std::wstring text = name;
  UNICODE_STRING unicode{static_cast<USHORT>(text.size() * sizeof(wchar_t)),
                         static_cast<USHORT>(text.size() * sizeof(wchar_t)), text.data()};
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtCreateFile(out, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, sharing,
                   FILE_OPEN, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  return status < 0 ? RtlNtStatusToDosError(status) : 0;
}

bool isReparsePoint(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool ownedByThisUser(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool ours = false;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) == ERROR_SUCCESS &&
      owner != nullptr && IsValidSid(owner)) {
    const std::string me = windows::currentUserSid();
    ours = !me.empty() && EqualSid(owner, const_cast<char*>(me.data()));
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  return ours;
}

// Opens the element `name` in `dir` for reading, not following a reparse
// point there unless it is ours.
SharedOpen openElement(HANDLE dir, const std::wstring& name) {
  HANDLE h = nullptr;
  DWORD err = openBelow(dir, name, GENERIC_READ, kEverySharing, FILE_OPEN_REPARSE_POINT, &h);
  if (err != 0) return failed(err);
  if (!isReparsePoint(h)) return adopt(h);
  CloseHandle(h);
  // The reparse point itself, held without delete sharing: no rename can put
  // another in its place until the open that follows it is done.
  err = openBelow(dir, name, FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  FILE_OPEN_REPARSE_POINT, &h);
  if (err != 0) return failed(err);
  windows::OwnedHandle link(h);
  if (!isReparsePoint(link.get())) return failed(ERROR_FILE_NOT_FOUND);
  if (!ownedByThisUser(link.get())) return refusedLink();
  // Our own link: where it points is resolved as the system resolves it.
  err = openBelow(dir, name, GENERIC_READ, kEverySharing, 0, &h);
  if (err != 0) return failed(err);
  return adopt(h);
}

bool isSeparator(wchar_t c) {
  return c == L'/' || c == L'\\';
}

}  // namespace

SharedOpen openInSharedFolder(const std::string& path, size_t below) {
  if (below > path.size()) below = 0;
  const std::string rel = path.substr(below);
  if (rel.empty()) {
    Result<File> whole = openForReading(path);
    if (!whole) return failed(static_cast<DWORD>(whole.error().code));
    return {std::move(whole.value()), 0, false};
  }
  // The folder's own path is followed as given; below it, element by element.
  const std::string folder = below == 0 ? "." : path.substr(0, below - 1);
  Result<File> base = openForReading(folder.empty() ? std::string(1, path[0]) : folder);
  if (!base) return failed(static_cast<DWORD>(base.error().code));
  const std::optional<std::wstring> names = windows::wide(rel);
  if (!names) return failed(ERROR_INVALID_NAME);
  File current = std::move(base.value());
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < names->size() && !isSeparator((*names)[end])) ++end;
    const std::wstring name = names->substr(start, end - start);
    SharedOpen next = openElement(reinterpret_cast<HANDLE>(_get_osfhandle(current.native())), name);
    if (!next.file.valid() || end == names->size()) return next;
    current = std::move(next.file);
    start = end + 1;
  }
}

SharedOpen openInSharedFolderAt(NativeFile folder, const std::string& name) {
  const std::optional<std::wstring> wideName = windows::wide(name);
  if (!wideName) return failed(ERROR_INVALID_NAME);
  const HANDLE dir = reinterpret_cast<HANDLE>(_get_osfhandle(folder));
  if (dir == INVALID_HANDLE_VALUE) return failed(ERROR_INVALID_HANDLE);
  return openElement(dir, *wideName);
}

}  // namespace pb
