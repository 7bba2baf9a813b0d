// Errors as values. Every operation that can fail returns a Result<T>: either the
// value or an Error whose message carries the platform's description, in the form
// "open PATH: permission denied" or "rename OLD NEW: file exists".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pb {

struct Error {
  std::string message;  // the whole description, as printed by %v
  int code = 0;         // errno behind it (on Windows, GetLastError's number), 0 when there is none
};

// The system's reason for errno `err`, in lower case ("no such file or directory").
// On Windows, FormatMessageW's text for the error number `err`, as one line
// without its final period ("access is denied"); Winsock's standard text for
// a socket error the system has none for; "error N" for an unknown number.
std::string systemReason(int err);

// "OP PATH: reason" for a failed file operation.
Error fileError(std::string_view op, std::string_view path, int err);
// "rename OLD NEW: reason".
Error renameError(std::string_view from, std::string_view to, int err);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or failure with nothing to carry.
struct Ok {};
using Status = Result<Ok>;

}  // namespace pb
