#include "front/event_stream.h"

#include <charconv>

#include "exchange/json_writer.h"

namespace pb {

std::string encodeEventFields(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(type.size() + data.size() + 16 + data.size() / 8);
  out += "event: ";
  out += type;
  out += '\n';
  size_t start = 0;
  for (;;) {
    size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out.append(data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    // CRLF is one line end, as the browser reads it.
    start = end + (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? 2 : 1);
  }
  out += '\n';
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
