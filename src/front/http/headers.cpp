/*
 * Keeps header fields in slots that outlive the fields themselves. Removing or clearing only
 * lowers size_, and addField() writes into the next spare slot before it grows the vector.
 * textBytes_ therefore counts spare slots too and changes only where text is assigned or the whole
 * list is moved.
 */
#include "front/http/headers.h"

#include <utility>

#include "front/http/token.h"

namespace pb::http {

size_t heapBytes(const std::string& s) {
  // An empty string's capacity is what fits inside the object; with 15 there, a capacity of 30
  // counts as 31 bytes, terminator included.
  static const size_t kInside = std::string().capacity();
  return s.capacity() > kInside ? s.capacity() + 1 : 0;
}

void canonicalizeHeaderName(std::string& name) {
  // Checked in full first, so a bad byte near the end cannot leave the name half converted.
  for (char c : name) {
    if (!isTokenChar(c)) return;
  }
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  canonicalizeHeaderName(out);
  return out;
}

Headers& Headers::operator=(const Headers& other) {
  // Without this, resetting size_ would empty the source as well.
  if (this == &other) return *this;
  size_ = 0;
  for (const HeaderField& f : other.fields()) addField(f.name, f.value);
  return *this;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields()) {
    if (f.name == name) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields()) {
    if (f.name == name) out.emplace_back(f.value);
  }
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  addField(name, value);
}

HeaderField& Headers::addField(std::string_view name, std::string_view value) {
  if (size_ == slots_.size()) {
    // Requests and responses carry a handful of fields: one allocation instead of several regrowths.
    if (slots_.capacity() == 0) slots_.reserve(8);
    slots_.emplace_back();
  }
  HeaderField& f = slots_[size_++];
  // The slot may hold an old field's text, already counted, so only the difference is added.
  const size_t before = heapBytes(f.name) + heapBytes(f.value);
  f.name.assign(name);
  f.value.assign(value);
  textBytes_ += heapBytes(f.name) + heapBytes(f.value) - before;
  return f;
}

// Keeps the order of the remaining fields: removing A from A, B, A, C leaves B, C in front and
// both A slots spare.
void Headers::remove(std::string_view name) {
  size_t kept = 0;
  for (size_t i = 0; i < size_; ++i) {
    if (slots_[i].name == name) continue;
    // Swapping, not assigning, moves the dropped field's storage to the spare end.
    if (i != kept) std::swap(slots_[i], slots_[kept]);
    ++kept;
  }
  size_ = kept;
}

}  // namespace pb::http
