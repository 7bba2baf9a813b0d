// Header fields of a request or response: an ordered list of (name, value) with
// names in canonical form ("Content-Type") so that lookups compare bytes only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pb::http {

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen in upper case, the rest in lower case. A name holding a byte that is not
// a token character is returned unchanged.
std::string canonicalHeaderName(std::string_view name);
// The same, in place.
void canonicalizeHeaderName(std::string& name);

struct HeaderField {
  std::string name;  // canonical
  std::string value;
};

// Cleared fields keep their storage, so a Headers object reused from request to
// request stops allocating once it has seen fields as long as the next ones.
class Headers {
 public:
  Headers() = default;
  Headers(const Headers& other) { *this = other; }
  Headers& operator=(const Headers& other);
  // A moved-from Headers is empty.
  Headers(Headers&& other) noexcept
      : slots_(std::move(other.slots_)),
        size_(std::exchange(other.size_, 0)),
        textBytes_(std::exchange(other.textBytes_, 0)) {}
  Headers& operator=(Headers&& other) noexcept {
    if (this == &other) return *this;
    slots_ = std::move(other.slots_);
    size_ = std::exchange(other.size_, 0);
    textBytes_ = std::exchange(other.textBytes_, 0);
    return *this;
  }

  // `name` must be canonical.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value) { addField(name, value); }
  // Adds a field and returns it, for a caller that fixes its name up in place.
  HeaderField& addField(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  void clear() { size_ = 0; }

  std::span<const HeaderField> fields() const { return {slots_.data(), size_}; }
  bool empty() const { return size_ == 0; }

  // Bytes of memory held for the fields, spare ones included.
  size_t storageBytes() const { return slots_.capacity() * sizeof(HeaderField) + textBytes_; }

 private:
  std::vector<HeaderField> slots_;  // the first size_ are the fields; the rest are spare
  size_t size_ = 0;
  size_t textBytes_ = 0;  // held outside the slots by their names and values
};

// Bytes a string holds outside itself (none while its text fits inside).
size_t heapBytes(const std::string& s);

}  // namespace pb::http
