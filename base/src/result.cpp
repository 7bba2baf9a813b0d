/*
 * Builds the Error for a failed file call: the operation, the path or paths and the system's
 * reason as text, with the raw code kept beside it.
 */
#include <pagebridge/base/result.h>

namespace pb {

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
