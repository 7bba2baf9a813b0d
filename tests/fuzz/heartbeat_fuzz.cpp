// Feeds arbitrary bytes to the heartbeat decoder and checks it against a plain
// recursive-descent JSON grammar check written independently here: both agree
// on validity, on the top-level kind and members, and on the decoded time.
#include <pagebridge/base/utf8.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/heartbeat.h"
#include "exchange/json_reader.h"

namespace {

// One cursor, i, moves through s: each parse method consumes what it accepts and returns false on
// a mismatch without moving back, so an instance serves one text and is finished after a failure.
// The members are views into s, whose bytes must outlive them.
struct Plain {
  std::string_view s;
  size_t i = 0;
  int depth = 0;
  bool tooDeep = false;
  // Top-level object members: raw name and value text.
  std::vector<std::pair<std::string_view, std::string_view>> members;

  bool end() const { return i >= s.size(); }
  // The end reads as NUL, which no grammar rule accepts, so callers can test a character without a
  // bounds check. A real NUL byte in the input fails the same way.
  char peek() const { return end() ? '\0' : s[i]; }
  void ws() {
    while (!end() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool lit(const char* w) {
    size_t n = strlen(w);
    if (s.substr(i, n) != w) return false;
    i += n;
    return true;
  }
  bool str() {
    if (peek() != '"') return false;
    ++i;
    for (;;) {
      if (end()) return false;
      unsigned char c = static_cast<unsigned char>(s[i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (end()) return false;
        char e = s[i++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (end() || !isxdigit(static_cast<unsigned char>(s[i]))) return false;
            ++i;
          }
        } else if (!strchr("\"\\/bfnrt", e) || e == '\0') {
          // strchr also finds the terminator, so without the second test a NUL after the backslash
          // would count as a known escape.
          return false;
        }
      }
    }
  }
  // A leading zero ends the integer part: for 01 this accepts the 0, and the caller then fails on
  // the 1, where it wants a comma, a bracket or the end.
  bool num() {
    size_t start = i;
    if (peek() == '-') ++i;
    if (peek() == '0') {
      ++i;
    } else if (peek() >= '1' && peek() <= '9') {
      while (isdigit(static_cast<unsigned char>(peek()))) ++i;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++i;
      if (!isdigit(static_cast<unsigned char>(peek()))) return false;
      while (isdigit(static_cast<unsigned char>(peek()))) ++i;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i;
      if (peek() == '+' || peek() == '-') ++i;
      if (!isdigit(static_cast<unsigned char>(peek()))) return false;
      while (isdigit(static_cast<unsigned char>(peek()))) ++i;
    }
    return i > start;
  }
  // The top-level value runs at depth 1. Past 500 levels tooDeep is set, so that giving up can be
  // told from bad grammar.
  bool value() {
    if (++depth > 500) {
      tooDeep = true;
      return false;
    }
    bool ok = valueInner();
    --depth;
    return ok;
  }
  bool valueInner() {
    switch (peek()) {
      case '{': {
        ++i;
        ws();
        if (peek() == '}') {
          ++i;
          return true;
        }
        for (;;) {
          ws();
          size_t nameStart = i + 1;
          if (!str()) return false;
          // By now i is past the closing quote. In {"ab":1} nameStart is 2 and i is 5, so the
          // length is 5 - 1 - 2 = 2.
          std::string_view name = s.substr(nameStart, i - 1 - nameStart);
          ws();
          if (peek() != ':') return false;
          ++i;
          ws();
          size_t valueStart = i;
          if (!value()) return false;
          // Nested values have restored depth by now, so 1 means the outermost object; an object
          // inside a top-level array runs at 2 and records nothing. Duplicate names are kept, in
          // input order.
          if (depth == 1) members.emplace_back(name, s.substr(valueStart, i - valueStart));
          ws();
          if (peek() == ',') {
            // Going round again demands another name, so a trailing comma as in {"a":1,} fails.
            ++i;
            continue;
          }
          if (peek() == '}') {
            ++i;
            return true;
          }
          return false;
        }
      }
      case '[': {
        ++i;
        ws();
        if (peek() == ']') {
          ++i;
          return true;
        }
        for (;;) {
          ws();
          if (!value()) return false;
          ws();
          if (peek() == ',') {
            ++i;
            continue;
          }
          if (peek() == ']') {
            ++i;
            return true;
          }
          return false;
        }
      }
      case '"':
        return str();
      case 't':
        return lit("true");
      case 'f':
        return lit("false");
      case 'n':
        return lit("null");
      default:
        return num();
    }
  }
  bool document() {
    ws();
    if (!value()) return false;
    ws();
    return end();
  }
};

// "ts_ms" under simple case folding, judged on code points.
bool isTimeKey(const std::string& utf8) {
  std::u32string cps;
  for (size_t i = 0; i < utf8.size();) {
    const size_t n = pb::utf8Length(utf8, i);
    if (n == 0) return false;
    char32_t cp = pb::decodeUtf8(utf8, i, n);
    i += n;
    // Long s (U+017F) and the Kelvin sign (U+212A) are the characters beyond ASCII that fold to
    // ASCII letters.
    if (cp == 0x17F) cp = 's';
    if (cp == 0x212A) cp = 'k';
    if (cp >= 'A' && cp <= 'Z') cp += 32;
    cps += cp;
  }
  return cps == U"ts_ms";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Plain plain{text};
  const bool valid = plain.document();
  // The plain check stopped early here, so its false says nothing about validity.
  if (plain.tooDeep) return 0;

  pb::Result<pb::JsonTopLevel> top = pb::readJsonTopLevel(text);
  if (top.ok() != valid) abort();

  // 42 is a marker: finding it afterwards shows that the decoder left the record alone.
  pb::HeartbeatRecord record{42};
  pb::Status decoded = pb::decodeHeartbeat(text, record);
  if (!valid) {
    if (decoded.ok() || record.TimeMs != 42) abort();
    return 0;
  }
  // A valid document holds a value, so a character other than whitespace is always found.
  size_t first = text.find_first_not_of(" \t\r\n");
  const char lead = text[first];
  if (lead == 'n') {
    if (!decoded.ok() || record.TimeMs != 42) abort();
    return 0;
  }
  if (lead != '{') {
    if (decoded.ok() || record.TimeMs != 42) abort();
    return 0;
  }

  const auto& members = top.value().members;
  if (members.size() != plain.members.size()) abort();
  // Replays the members in order: the last good time wins, null changes nothing, and a bad value
  // fails the result without stopping later ones. With 5, null, "x", 7 under the time key, the
  // record must hold 7 and the status must be an error.
  int64_t want = 42;
  bool wantOk = true;
  for (size_t k = 0; k < members.size(); ++k) {
    if (members[k].rawName != plain.members[k].first || members[k].value != plain.members[k].second) abort();
    const std::string name = pb::unescapeJsonString(members[k].rawName);
    if (!isTimeKey(name)) continue;
    std::string v(plain.members[k].second);
    if (v == "null") continue;
    bool integer = !v.empty() && v.find_first_not_of("-0123456789") == std::string::npos;
    // strtoll sets errno on overflow but never clears it, so an old value would make a good number
    // look out of range.
    errno = 0;
    char* end = nullptr;
    long long n = integer ? strtoll(v.c_str(), &end, 10) : 0;
    if (integer && errno == 0 && *end == '\0') {
      want = n;
    } else {
      wantOk = false;
    }
  }
  if (decoded.ok() != wantOk || record.TimeMs != want) abort();

  // The age is exact: its sign always matches the true difference.
  for (int64_t now : {int64_t{0}, int64_t{1700000000123456789}, std::numeric_limits<int64_t>::max(),
                      std::numeric_limits<int64_t>::min()}) {
    // Milliseconds times 1000000 can exceed 64 bits, so the reference difference is taken in 128.
    const __int128 diff = static_cast<__int128>(now) - static_cast<__int128>(record.TimeMs) * 1000000;
    const double age = pb::heartbeatAge(record.TimeMs, now);
    if ((diff > 0) != (age > 0) || (diff < 0) != (age < 0)) abort();
  }
  return 0;
}
