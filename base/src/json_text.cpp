/*
 * Writes a string as a quoted JSON literal in one pass, copying valid UTF-8 as it is and escaping
 * what JSON, HTML or JavaScript source would read as syntax. Input that is not valid UTF-8 still
 * gives a valid literal.
 */
#include <pagebridge/base/hex.h>
#include <pagebridge/base/json_text.h>
#include <pagebridge/base/utf8.h>

namespace pb {
namespace {

void appendU(std::string& out, unsigned code) {
  out += "\\u";
  appendHex(out, code, 4);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        // JSON allows these three bare, but in an HTML page they could open or close markup;
        // escaped, they read back as the same characters.
        case '<':
        case '>':
        case '&':
          appendU(out, c);
          break;
        default:
          if (c < 0x20) {
            appendU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      appendU(out, 0xFFFD);  // one replacement per byte that belongs to no valid sequence
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      appendU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace pb
