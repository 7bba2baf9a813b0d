#include <pagebridge/base/result.h>

#include <cctype>

#include "error_description.h"

namespace pb {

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

}  // namespace pb
