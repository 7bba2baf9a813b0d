// Fuzzes the JSON object encoder. The input is a list of records, each a length
// byte and that many bytes, taken as alternating keys and values. Checks with a
// small strict JSON reader of its own: the output is valid UTF-8 and valid JSON,
// members come in ascending unsigned key order, nothing raw that HTML or a
// JavaScript line would trip on is left, and every text decodes back to the input
// with each byte that belongs to no valid UTF-8 sequence replaced by U+FFFD.
#include <pagebridge/base/hex.h>
#include <pagebridge/base/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/json_writer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = pb::utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// A strict reader for the encoder's output: an object whose values are strings
// or integers. Aborts on anything that is not valid JSON.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::vector<std::pair<std::string, std::string>> object(bool integers) {
    std::vector<std::pair<std::string, std::string>> members;
    expect('{');
    if (peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        std::string key = string();
        expect(':');
        members.emplace_back(std::move(key), integers ? integer() : string());
        if (peek() == '}') {
          ++i_;
          break;
        }
        expect(',');
      }
    }
    check(i_ == s_.size());
    return members;
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      check(i_ < s_.size());
      const auto c = static_cast<unsigned char>(s_[i_++]);
      check(c >= 0x20);
      if (c == '"') return out;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      check(i_ < s_.size());
      switch (s_[i_++]) {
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
          uint32_t cp = hex4();
          check(cp < 0xDC00 || cp > 0xDFFF);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            expect('\\');
            expect('u');
            uint32_t low = hex4();
            check(low >= 0xDC00 && low <= 0xDFFF);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          pb::appendUtf8(out, cp);
          break;
        }
        default:
          check(false);
      }
    }
  }

  std::string integer() {
    const size_t start = i_;
    if (peek() == '-') ++i_;
    check(i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9');
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void expect(char c) {
    check(i_ < s_.size() && s_[i_] == c);
    ++i_;
  }
  uint32_t hex4() {
    check(i_ + 4 <= s_.size());
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      // The encoder writes lower-case hex digits only.
      const int d = pb::hexValue(c);
      check(d >= 0 && pb::kLowerHexDigits[static_cast<size_t>(d)] == c);
      v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
};

void checkSafe(std::string_view json) {
  check(pb::validUtf8(json));
  check(json.find_first_of("<>&") == std::string_view::npos);
  check(json.find("\xE2\x80\xA8") == std::string_view::npos &&
        json.find("\xE2\x80\xA9") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The whole input as one text.
  std::string one;
  pb::appendJsonString(one, in);
  checkSafe(one);
  check(Reader(one).string() == replaceInvalid(in));

  // Records as members of both kinds of object.
  std::vector<std::string> records;
  while (!in.empty()) {
    const size_t n = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    records.emplace_back(in.substr(0, n));
    in.remove_prefix(std::min(n, in.size()));
  }
  std::map<std::string, std::string> texts;
  std::vector<std::pair<std::string, int64_t>> ints;
  std::map<std::string, int64_t> intByKey;
  for (size_t k = 0; k + 1 < records.size(); k += 2) {
    texts[records[k]] = records[k + 1];
    if (intByKey.count(records[k])) continue;  // keys of the integer object stay distinct
    int64_t v = 0;
    for (unsigned char c : records[k + 1]) v = static_cast<int64_t>(static_cast<uint64_t>(v) * 131 + c);
    ints.emplace_back(records[k], v);
    intByKey[records[k]] = v;
  }

  const std::string textJson = pb::encodeTextObject(texts);
  checkSafe(textJson);
  auto members = Reader(textJson).object(false);
  check(members.size() == texts.size());
  size_t k = 0;
  for (const auto& [key, value] : texts) {
    check(members[k].first == replaceInvalid(key));
    check(members[k].second == replaceInvalid(value));
    ++k;
  }

  const std::string intJson = pb::encodeIntObject(ints);
  checkSafe(intJson);
  auto intMembers = Reader(intJson).object(true);
  check(intMembers.size() == intByKey.size());
  k = 0;
  for (const auto& [key, value] : intByKey) {
    check(intMembers[k].first == replaceInvalid(key));
    check(intMembers[k].second == std::to_string(value));
    ++k;
  }
  return 0;
}
