// Errors as values for the plugin kit. Every kit call that can fail returns a
// Result<T>: either the value or an Error whose message carries the system's
// description, in the form "open PATH: permission denied".
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pb::kit {

struct Error {
  std::string message;  // the whole description, ready to log
  int code = 0;         // errno behind it, 0 when there is none
};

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

}  // namespace pb::kit
