// Reading the helper's files on the plugin side: request, ready and alive files
// are flat JSON objects whose members are texts or integers. The parser is strict:
// anything that is not such an object, exactly, is an error naming where it failed.
// And the one piece a plugin needs to write its state: a JSON string.
#pragma once

#include <pagebridge/base/json_text.h>
#include <pagebridge/result.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pb::kit {

struct FlatValue {
  bool isText = false;
  std::string text;    // unescaped UTF-8 when isText
  int64_t number = 0;  // when !isText

  bool operator==(const FlatValue&) const = default;
};

// Members by unescaped key.
using FlatObject = std::map<std::string, FlatValue>;

// Parses one JSON object (RFC 8259 white space allowed around tokens) whose
// member values are strings or integers (no fraction, no exponent, within int64).
// Rejected with an error "offset N: reason": any other value, duplicate keys, raw
// control bytes or invalid UTF-8 in a string, lone surrogate escapes, leading
// zeros, a byte-order mark, and anything after the closing brace.
Result<FlatObject> parseFlatObject(std::string_view text);

// The member `key` when it holds a text; nothing when it is missing or an integer.
std::optional<std::string> textMember(const FlatObject& object, const std::string& key);
// The member `key` when it holds an integer; nothing when it is missing or a text.
std::optional<int64_t> intMember(const FlatObject& object, const std::string& key);

// Appends `text` as a JSON string, quotes included, as the helper writes its
// own: valid JSON and safe to embed in HTML whatever the bytes (see
// pagebridge/base/json_text.h).
using pb::appendJsonString;

}  // namespace pb::kit
