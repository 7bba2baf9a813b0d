/*
 * Reads a SID from the process's own token as raw bytes in a string, empty on failure, and turns
 * SIDs into text.
 */
#include "security.h"

#include <sddl.h>

#include <vector>

namespace pb::windows {

namespace {

// The SID that token information `kind` holds; both kinds start with the SID's pointer.
std::string tokenSid(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // With no buffer this call fails but sets size to the bytes needed.
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::string sid;
  if (size != 0 && GetTokenInformation(token, kind, buffer.data(), size, &size)) {
    PSID found = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                   : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    // The SID lies inside buffer, so its bytes are copied out before buffer is freed.
    sid.assign(static_cast<const char*>(found), GetLengthSid(found));
  }
  CloseHandle(token);
  return sid;
}

}  // namespace

std::string currentUserSid() {
  return tokenSid(TokenUser);
}

// Can differ from the user: an elevated administrator's new objects may belong to the
// Administrators group.
std::string newObjectOwnerSid() {
  return tokenSid(TokenOwner);
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "unknown";
  std::string out;
  for (const wchar_t* c = text; *c != L'\0'; ++c) out += static_cast<char>(*c);  // ASCII alone
  LocalFree(text);
  return out;
}

}  // namespace pb::windows
