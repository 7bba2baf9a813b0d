/*
 * Calls a body text unless a binary byte turns up near its start, so an empty body is text.
 */
#include "front/http/body_type.h"

namespace pb::http {
namespace {

// Binary data bytes: 00-08, 0B, 0E-1A, 1C-1F.
bool isBinaryByte(unsigned char c) {
  // Tab, LF, FF, CR, ESC and bytes from 0x80 up pass as text.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string_view detectBodyType(std::string_view body) {
  std::string_view examined = body.substr(0, 512);
  for (char c : examined) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace pb::http
