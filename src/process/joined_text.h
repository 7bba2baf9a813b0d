// Texts joined at compile time from named pieces, so that fixed answers can be
// built from shared vocabulary (the status table, say) and still cost nothing
// when they are sent.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace pb {

template <const std::string_view&... Parts>
inline constexpr auto kJoinedChars = [] {
  std::array<char, (Parts.size() + ... + 0)> out{};
  size_t at = 0;
  ((std::copy(Parts.begin(), Parts.end(), out.begin() + at), at += Parts.size()), ...);
  return out;
}();

// The pieces one after the other, in storage that lasts for the whole run.
template <const std::string_view&... Parts>
inline constexpr std::string_view kJoinedText{kJoinedChars<Parts...>.data(), kJoinedChars<Parts...>.size()};

}  // namespace pb
