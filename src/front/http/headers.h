// Header fields of a request or response: an ordered list of (name, value) with
// names in canonical form ("Content-Type") so that lookups compare bytes only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pb::http {

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen in upper case, the rest in lower case. A name holding a byte that is not
// a token character is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

struct HeaderField {
  std::string name;  // canonical
  std::string value;
};

class Headers {
 public:
  // `name` must be canonical.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<HeaderField>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace pb::http
