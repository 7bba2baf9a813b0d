// JSON text: a string written so that the result is valid UTF-8 and valid JSON
// whatever bytes went in, and safe to embed in HTML and JavaScript source.
#pragma once

#include <string>
#include <string_view>

namespace pb {

// Appends `text` as a JSON string, quotes included: '"' and '\\' escaped;
// \b \t \n \f \r in their short forms; other control bytes, '<', '>' and '&'
// as \u00XX; U+2028 and U+2029 as \u2028 and \u2029; each byte that belongs to
// no valid UTF-8 sequence as \ufffd. Other characters are kept as they are.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace pb
