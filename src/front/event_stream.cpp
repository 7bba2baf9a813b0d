#include "front/event_stream.h"

#include <charconv>

#include "exchange/json_writer.h"

namespace pb {

namespace {

// The length of a line end starting at `at` in `data`: CRLF is one line end, as the browser reads it.
size_t lineEndLength(std::string_view data, size_t at) {
  return data[at] == '\r' && at + 1 < data.size() && data[at + 1] == '\n' ? 2 : 1;
}

// Appends `data` to `out` with each line end made "\ndata: ".
void appendDataLines(std::string& out, std::string_view data) {
  size_t start = 0;
  for (;;) {
    const size_t end = data.find_first_of("\r\n", start);
    out.append(data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    out += "\ndata: ";
    start = end + lineEndLength(data, end);
  }
}

}  // namespace

std::string encodeEventFields(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(type.size() + data.size() + 16 + data.size() / 8);
  out += "event: ";
  out += type;
  out += "\ndata: ";
  appendDataLines(out, data);
  out += kEventEnd;
  return out;
}

std::string eventDataLines(std::string data) {
  // Sized exactly first: a large state is built once, without regrowing.
  size_t size = 0, start = 0;
  for (size_t end; (end = data.find_first_of("\r\n", start)) != std::string::npos;) {
    size += end - start + 7;
    start = end + lineEndLength(data, end);
  }
  if (start == 0) return data;
  std::string out;
  out.reserve(size + data.size() - start);
  appendDataLines(out, data);
  return out;
}

void appendEventId(std::string& out, uint64_t id) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out += "id: ";
  out.append(digits, static_cast<size_t>(end - digits));
  out += '\n';
}

std::string pluginEventData(bool alive, std::string_view reason) {
  if (alive) return "{\"alive\":true}";
  std::string out = "{\"alive\":false,\"reason\":";
  appendJsonString(out, reason);
  out += '}';
  return out;
}

}  // namespace pb
