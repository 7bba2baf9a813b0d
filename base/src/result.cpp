#include <pagebridge/base/result.h>

#include <cctype>

#include "error_description.h"

namespace pb {

#ifndef _WIN32
// Windows' reasons come from its own message tables (src/windows/system_reason.cpp).
std::string systemReason(int err) {
  std::string reason = errorDescription(err);
  if (reason.empty()) reason = "errno " + std::to_string(err);
  // The platform's descriptions read in lower case ("permission denied").
  if (!reason.empty() && std::isupper(static_cast<unsigned char>(reason[0])) &&
      !(reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[1])))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}
#endif

Error fileError(std::string_view op, std::string_view path, int err) {
  std::string m;
  m.reserve(op.size() + path.size() + 40);
  m.append(op).append(" ").append(path).append(": ").append(systemReason(err));
  return Error{std::move(m), err};
}

Error renameError(std::string_view from, std::string_view to, int err) {
  std::string m;
  m.append("rename ").append(from).append(" ").append(to).append(": ").append(systemReason(err));
  return Error{std::move(m), err};
}

}  // namespace pb
