/*
 * Parses one flat JSON object, whose values are texts or integers, in a single forward pass. A
 * shared cursor holds the unread input, and each reader takes its token from the front, leaving
 * the cursor just behind it on success. The first error ends the parse and is returned with a byte
 * offset, so a caller gets either the whole object or none of it. The member lookups then answer
 * with nothing both for an absent key and for a value of the other kind.
 */
#include <pagebridge/base/hex.h>
#include <pagebridge/base/utf8.h>
#include <pagebridge/flat_json.h>

#include <charconv>
#include <cstdio>

namespace pb::kit {
namespace {

// JSON text walked from the front; `offset` is how much has been consumed.
struct Cursor {
  std::string_view rest;
  size_t offset = 0;

  bool atEnd() const { return rest.empty(); }
  // Needs input left: front() on an empty view is undefined, so callers test atEnd() first.
  char peek() const { return rest.front(); }
  void advance(size_t n) {
    rest.remove_prefix(n);
    offset += n;
  }
};

Error failAt(size_t offset, std::string_view reason) {
  return Error{"offset " + std::to_string(offset) + ": " + std::string(reason), 0};
}

// ws = *( %x20 / %x09 / %x0A / %x0D )
void skipSpace(Cursor& c) {
  while (!c.atEnd() && (c.peek() == ' ' || c.peek() == '\t' || c.peek() == '\n' || c.peek() == '\r')) {
    c.advance(1);
  }
}

bool consume(Cursor& c, char ch) {
  if (c.atEnd() || c.peek() != ch) return false;
  c.advance(1);
  return true;
}

// Four hex digits after "\u"; -1 when they are not there.
long readHex4(Cursor& c) {
  if (c.rest.size() < 4) return -1;
  long v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int h = hexValue(c.rest[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  c.advance(4);
  return v;
}

// string = quotation-mark *char quotation-mark, with the opening quote next.
Result<std::string> readString(Cursor& c) {
  // Kept so that an unterminated string is reported at its opening quote, not at the end of the
  // input.
  const size_t start = c.offset;
  if (!consume(c, '"')) return failAt(start, "expected a string");
  std::string out;
  while (true) {
    if (c.atEnd()) return failAt(start, "unterminated string");
    // Unsigned, since with a signed char the bytes from 0x80 up would be negative and fail the
    // control byte test below.
    unsigned char ch = static_cast<unsigned char>(c.peek());
    if (ch == '"') {
      c.advance(1);
      return out;
    }
    if (ch < 0x20) return failAt(c.offset, "control byte in string");
    if (ch >= 0x80) {
      size_t n = utf8Length(c.rest, 0);
      if (n == 0) return failAt(c.offset, "invalid UTF-8 in string");
      out.append(c.rest.substr(0, n));
      c.advance(n);
      continue;
    }
    if (ch != '\\') {
      out += static_cast<char>(ch);
      c.advance(1);
      continue;
    }
    size_t escapeAt = c.offset;
    c.advance(1);
    if (c.atEnd()) return failAt(escapeAt, "unterminated escape");
    char e = c.peek();
    c.advance(1);
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        long cp = readHex4(c);
        if (cp < 0) return failAt(escapeAt, "bad \\u escape");
        if (cp >= 0xDC00 && cp <= 0xDFFF) return failAt(escapeAt, "lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!c.rest.starts_with("\\u")) return failAt(escapeAt, "lone high surrogate");
          c.advance(2);
          long low = readHex4(c);
          // A failed readHex4 gives -1, which is below 0xDC00, so a malformed second escape ends
          // here too.
          if (low < 0xDC00 || low > 0xDFFF) return failAt(escapeAt, "lone high surrogate");
          // Each half carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return failAt(escapeAt, "bad escape");
    }
  }
}

// number = [ minus ] int, int = zero / ( digit1-9 *DIGIT ); a fraction or an
// exponent is refused, since every number in these files is an integer.
Result<int64_t> readInteger(Cursor& c) {
  size_t start = c.offset;
  size_t n = 0;
  if (n < c.rest.size() && c.rest[n] == '-') ++n;
  size_t digitsAt = n;
  while (n < c.rest.size() && c.rest[n] >= '0' && c.rest[n] <= '9') ++n;
  if (n == digitsAt) return failAt(start, "expected a text or an integer");
  // Counted from after the sign: "0" and "-0" pass, "007" and "-01" do not.
  if (c.rest[digitsAt] == '0' && n - digitsAt > 1) return failAt(start, "leading zero");
  // Without this, "1.5" would be read as 1 and the caller would complain of a missing comma.
  if (n < c.rest.size() && (c.rest[n] == '.' || c.rest[n] == 'e' || c.rest[n] == 'E')) {
    return failAt(start, "number is not an integer");
  }
  std::string_view digits = c.rest.substr(0, n);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The syntax is already checked, so this catches size: 9223372036854775808 is refused, while the
  // same digits with a minus just fit.
  if (ec != std::errc() || end != digits.data() + digits.size()) return failAt(start, "integer out of range");
  c.advance(n);
  return v;
}

}  // namespace

Result<FlatObject> parseFlatObject(std::string_view text) {
  Cursor c{text, 0};
  FlatObject object;
  skipSpace(c);
  if (!consume(c, '{')) return failAt(c.offset, "expected '{'");
  skipSpace(c);
  // The empty object is settled before the loop, so inside it a comma must be followed by another
  // key: {"a":1,} fails with "expected a string".
  if (!consume(c, '}')) {
    while (true) {
      skipSpace(c);
      size_t keyAt = c.offset;
      Result<std::string> key = readString(c);
      if (!key) return key.error();
      skipSpace(c);
      if (!consume(c, ':')) return failAt(c.offset, "expected ':'");
      skipSpace(c);
      FlatValue value;
      if (!c.atEnd() && c.peek() == '"') {
        Result<std::string> s = readString(c);
        if (!s) return s.error();
        value.isText = true;
        value.text = std::move(s.value());
      } else {
        // Anything not opening with a quote lands here, so true, null, arrays and nested objects
        // are refused as "expected a text or an integer".
        Result<int64_t> n = readInteger(c);
        if (!n) return n.error();
        value.number = n.value();
      }
      // emplace leaves an existing entry alone and reports it, so a repeated key is an error
      // instead of one value silently winning.
      if (!object.emplace(std::move(key.value()), std::move(value)).second) {
        return failAt(keyAt, "duplicate member");
      }
      skipSpace(c);
      if (consume(c, ',')) continue;
      if (consume(c, '}')) break;
      return failAt(c.offset, "expected ',' or '}'");
    }
  }
  skipSpace(c);
  if (!c.atEnd()) return failAt(c.offset, "text after the object");
  return object;
}

std::optional<std::string> textMember(const FlatObject& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || !it->second.isText) return std::nullopt;
  return it->second.text;
}

// Converts nothing: a member written as "5" is a text and yields no integer.
std::optional<int64_t> intMember(const FlatObject& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->second.isText) return std::nullopt;
  return it->second.number;
}

}  // namespace pb::kit
