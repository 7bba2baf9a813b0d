#include <pagebridge/base/registry_content_type.h>
#include <windows.h>

#include "wide.h"

namespace pb {
namespace {

// Longer than any extension the registry holds a key for; a key name may be 255 characters.
constexpr size_t kMostExtensionBytes = 255;
// Longer than any content type.
constexpr DWORD kMostTypeBytes = 1024;

}  // namespace

bool contentTypesInRegistry() {
  return true;
}

std::string registryContentType(std::string_view ext) {
  // One extension: a dot, then a name that is no path into other keys.
  if (ext.size() < 2 || ext.size() > kMostExtensionBytes || ext[0] != '.' ||
      ext.find_first_of("\\/", 1) != std::string_view::npos || ext.find('\0') != std::string_view::npos)
    return {};
  const std::optional<std::wstring> key = windows::wide(ext);
  if (!key) return {};
  wchar_t value[kMostTypeBytes / sizeof(wchar_t)];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CLASSES_ROOT, key->c_str(), L"Content Type", RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return {};
  // The size counts the final NUL.
  const size_t chars = size / sizeof(wchar_t);
  return windows::narrow(std::wstring_view(value, chars > 0 ? chars - 1 : 0));
}

}  // namespace pb
