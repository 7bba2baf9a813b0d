#include <pagebridge/base/remove_file.h>
#include <windows.h>

#include "wide.h"

namespace pb {

Status removeFile(const std::string& path) {
  const std::optional<std::wstring> name = windows::wide(path);
  if (!name) return windows::unnamedPathError("remove", path);
  // DeleteFileW refuses a folder (ERROR_ACCESS_DENIED) and removes a link itself, not its target.
  if (!DeleteFileW(name->c_str())) return fileError("remove", path, static_cast<int>(GetLastError()));
  return Ok{};
}

}  // namespace pb
