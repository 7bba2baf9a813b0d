#include "exchange/json_reader.h"

#include <pagebridge/base/hex.h>
#include <pagebridge/base/utf8.h>

#include <array>
#include <cstdio>

namespace pb {
namespace {

//   ws = *( %x20 / %x09 / %x0A / %x0D )
constexpr std::array<bool, 256> kWhiteSpace = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view(" \t\n\r")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

//   escape = %x22 / %x5C / %x2F / %x62 / %x66 / %x6E / %x72 / %x74 / %x75 uXXXX
constexpr std::array<bool, 256> kEscapeLetters = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("\"\\/bfnrtu")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

JsonKind kindOf(char first) {
  switch (first) {
    case '{':
      return JsonKind::Object;
    case '[':
      return JsonKind::Array;
    case '"':
      return JsonKind::String;
    case 't':
      return JsonKind::True;
    case 'f':
      return JsonKind::False;
    case 'n':
      return JsonKind::Null;
    default:
      return JsonKind::Number;
  }
}

// One pass over the text with an explicit stack of open containers, so deep
// nesting costs memory in proportion to the input and never the call stack.
class Validator {
 public:
  explicit Validator(std::string_view text) : s_(text) {}

  Result<JsonTopLevel> run() {
    skipWhiteSpace();
    if (!atEnd()) top_.kind = kindOf(s_[i_]);
    for (;;) {
      const size_t valueStart = i_;
      bool opened = false;
      if (!value(opened)) return error();
      if (opened) continue;
      completed(valueStart);
      // Close containers and step over separators until the next value is due.
      for (;;) {
        skipWhiteSpace();
        if (open_.empty()) {
          if (!atEnd()) return error();
          return top_;
        }
        if (atEnd()) return error();
        const char c = s_[i_];
        const char closer = open_.back() == '{' ? '}' : ']';
        if (c == closer) {
          ++i_;
          const size_t start = containerStart_.back();
          containerStart_.pop_back();
          open_.pop_back();
          completed(start);
          continue;
        }
        if (c != ',') return error();
        ++i_;
        skipWhiteSpace();
        if (open_.back() == '{' && !memberName()) return error();
        break;
      }
    }
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }

  void skipWhiteSpace() {
    while (!atEnd() && kWhiteSpace[static_cast<unsigned char>(s_[i_])]) ++i_;
  }

  bool consume(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A value at i_. A non-empty container is only opened (`opened` set), its
  // contents follow in the caller's loop; everything else is consumed whole.
  bool value(bool& opened) {
    if (atEnd()) return false;
    const size_t start = i_;
    switch (s_[i_]) {
      case '{':
        ++i_;
        skipWhiteSpace();
        if (!atEnd() && s_[i_] == '}') {
          ++i_;
          return true;
        }
        open_.push_back('{');
        containerStart_.push_back(start);
        opened = true;
        return memberName();
      case '[':
        ++i_;
        skipWhiteSpace();
        if (!atEnd() && s_[i_] == ']') {
          ++i_;
          return true;
        }
        open_.push_back('[');
        containerStart_.push_back(start);
        opened = true;
        return true;
      case '"':
        return string();
      case 't':
        return consume("true");
      case 'f':
        return consume("false");
      case 'n':
        return consume("null");
      default:
        return number();
    }
  }

  // `"name" ws ":" ws` inside an object; remembers a top-level member's name.
  bool memberName() {
    if (atEnd() || s_[i_] != '"') return false;
    const size_t start = i_ + 1;
    if (!string()) return false;
    if (open_.size() == 1) name_ = s_.substr(start, i_ - 1 - start);
    skipWhiteSpace();
    if (atEnd() || s_[i_] != ':') return false;
    ++i_;
    skipWhiteSpace();
    return true;
  }

  //   string = quotation-mark *char quotation-mark
  bool string() {
    ++i_;
    while (!atEnd()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (atEnd() || !kEscapeLetters[static_cast<unsigned char>(s_[i_])]) return false;
      if (s_[i_++] != 'u') continue;
      for (int k = 0; k < 4; ++k, ++i_) {
        if (atEnd() || kHexValue[static_cast<unsigned char>(s_[i_])] < 0) return false;
      }
    }
    return false;
  }

  //   number = [ minus ] int [ frac ] [ exp ]
  //   int    = zero / ( digit1-9 *DIGIT )
  //   frac   = decimal-point 1*DIGIT
  //   exp    = e [ minus / plus ] 1*DIGIT
  bool number() {
    if (s_[i_] == '-') ++i_;
    if (atEnd() || !isDigit(s_[i_])) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!atEnd() && isDigit(s_[i_])) ++i_;
    }
    if (!atEnd() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!atEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!atEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const size_t start = i_;
    while (!atEnd() && isDigit(s_[i_])) ++i_;
    return i_ > start;
  }

  // A value that started at `start` has just ended at i_.
  void completed(size_t start) {
    if (open_.size() != 1 || open_[0] != '{') return;
    std::string_view v = s_.substr(start, i_ - start);
    top_.members.push_back(JsonMember{name_, v, kindOf(v[0])});
  }

  Error error() const {
    if (atEnd()) return Error{"unexpected end of JSON input"};
    char what[64];
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c >= 0x20 && c < 0x7f) {
      snprintf(what, sizeof what, "invalid character '%c' at offset %zu", c, i_);
    } else {
      snprintf(what, sizeof what, "invalid byte 0x%02x at offset %zu", c, i_);
    }
    return Error{what};
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<char> open_;              // '{' or '[' per open container
  std::vector<size_t> containerStart_;  // where each open container began
  std::string_view name_;               // the current top-level member's raw name
  JsonTopLevel top_;
};

// The four hex digits at raw[i]; -1 when they are not there.
int32_t hex4(std::string_view raw, size_t i) {
  if (i + 4 > raw.size()) return -1;
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int d = kHexValue[static_cast<unsigned char>(raw[k])];
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

Result<JsonTopLevel> readJsonTopLevel(std::string_view text) {
  return Validator(text).run();
}

std::string unescapeJsonString(std::string_view raw) {
  constexpr char32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] != '\\') {
      const size_t n = utf8Length(raw, i);
      if (n == 0) {
        appendUtf8(out, kReplacement);
        ++i;
      } else {
        out.append(raw.substr(i, n));
        i += n;
      }
      continue;
    }
    if (i + 1 >= raw.size()) break;
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        out += e;
        continue;
    }
    const int32_t unit = hex4(raw, i);
    if (unit < 0) break;
    i += 4;
    char32_t cp = static_cast<char32_t>(unit);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const int32_t low = i + 1 < raw.size() && raw[i] == '\\' && raw[i + 1] == 'u' ? hex4(raw, i + 2) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        i += 6;
      } else {
        cp = kReplacement;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    appendUtf8(out, cp);
  }
  return out;
}

}  // namespace pb
