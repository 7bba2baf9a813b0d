// UTF-16, the form in which Windows takes and gives every name (paths,
// arguments, error texts): conversion from and to the UTF-8 used everywhere
// else in the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pb {

// The UTF-16 form of `text`, or nothing when `text` is not valid UTF-8 (a
// name that cannot be told to the system as it is must not reach it changed).
std::optional<std::u16string> utf16FromUtf8(std::string_view text);

// The UTF-8 form of `text`; a surrogate without its pair becomes U+FFFD.
std::string utf8FromUtf16(std::u16string_view text);

}  // namespace pb
