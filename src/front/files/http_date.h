// HTTP dates (RFC 9110 section 5.6.7): IMF-fixdate for what the server sends,
// and the three forms a recipient accepts in conditional request headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pb::files {

// The range of seconds since the epoch whose year has four digits (0000-9999),
// the only ones an HTTP date can carry.
inline constexpr int64_t kMinHttpDate = -62167219200;  // 0000-01-01 00:00:00
inline constexpr int64_t kMaxHttpDate = 253402300799;  // 9999-12-31 23:59:59

inline bool representableAsHttpDate(int64_t unixSeconds) {
  return unixSeconds >= kMinHttpDate && unixSeconds <= kMaxHttpDate;
}

// "Sun, 06 Nov 1994 08:49:37 GMT". `unixSeconds` must be representable.
std::string formatHttpDate(int64_t unixSeconds);

// Seconds since the epoch of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// RFC 850 date ("Sunday, 06-Nov-94 08:49:37 GMT", years 69-99 in the 1900s) or
// asctime date ("Sun Nov  6 08:49:37 1994"); nullopt for anything else. The
// weekday must be a valid name but is not checked against the date.
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace pb::files
