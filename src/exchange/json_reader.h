// A strict JSON reader for the files the plugin writes: validates a whole text
// against the JSON grammar (RFC 8259) and lists the members of a top-level
// object, leaving it to the caller to interpret the values it cares about.
#pragma once

#include <pagebridge/base/result.h>

#include <string>
#include <string_view>
#include <vector>

namespace pb {

enum class JsonKind { Null, False, True, Number, String, Array, Object };

struct JsonMember {
  std::string_view rawName;  // between the quotes, escapes still in place
  std::string_view value;    // the value's text exactly as written
  JsonKind kind;
};

struct JsonTopLevel {
  JsonKind kind = JsonKind::Null;
  std::vector<JsonMember> members;  // in document order; only when kind is Object
};

// Checks that `text` is one JSON value with nothing but white space (space, tab,
// CR, LF) around it: no byte-order mark, no trailing text, numbers without a
// leading plus sign or leading zeros, no control bytes inside strings. Bytes of
// invalid UTF-8 inside strings are accepted. Nesting depth is not limited.
// Returns the top-level value's kind and, for an object, its members.
Result<JsonTopLevel> readJsonTopLevel(std::string_view text);

// The UTF-8 text of a string that readJsonTopLevel accepted (`raw` is what lies
// between its quotes): escapes decoded, surrogate pairs joined; a lone
// surrogate and each byte outside a valid UTF-8 sequence become U+FFFD.
std::string unescapeJsonString(std::string_view raw);

}  // namespace pb
