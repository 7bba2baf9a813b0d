// windows.h first: the other system headers take their types from it.
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on
#include <pagebridge/base/folder_privacy.h>

#include "security.h"
#include "wide.h"

namespace pb {
namespace {

// The rights by which a trustee changes what a folder holds or who may.
constexpr ACCESS_MASK kWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool sameSid(PSID sid, const std::string& other) {
  return !other.empty() && EqualSid(sid, const_cast<char*>(other.data()));
}

}  // namespace

namespace windows {

FolderPrivacy privacyOf(PSID owner, PACL list) {
  const std::string me = currentUserSid();
  const std::string myNewOwner = newObjectOwnerSid();
  FolderPrivacy privacy{false, "owner " + sidText(owner)};
  const bool ours = owner != nullptr && (sameSid(owner, me) || sameSid(owner, myNewOwner));
  if (!ours) return privacy;
  if (list == nullptr) {
    privacy.how += ", no access list";  // everyone may do anything
    return privacy;
  }
  for (DWORD i = 0; i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) continue;
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    // An entry for the contents alone counts too: the files the plugin makes inside take it.
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->Mask & kWriteRights) == 0) continue;
    PSID trustee = const_cast<DWORD*>(&ace->SidStart);
    if (sameSid(trustee, me) || sameSid(trustee, myNewOwner) || EqualSid(trustee, owner) ||
        IsWellKnownSid(trustee, WinLocalSystemSid) || IsWellKnownSid(trustee, WinBuiltinAdministratorsSid) ||
        IsWellKnownSid(trustee, WinCreatorOwnerSid)) {
      continue;
    }
    privacy.how += ", writable by " + sidText(trustee);
    return privacy;
  }
  privacy.privateToThisUser = true;
  return privacy;
}

}  // namespace windows

Result<FolderPrivacy> folderPrivacy(const std::string& path) {
  std::optional<std::wstring> name = windows::wide(path);
  if (!name) return windows::unnamedPathError("stat", path);
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD err = GetNamedSecurityInfoW(name->data(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                          nullptr, &list, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return fileError("stat", path, static_cast<int>(err));
  FolderPrivacy privacy = windows::privacyOf(owner, list);
  LocalFree(descriptor);
  return privacy;
}

}  // namespace pb
