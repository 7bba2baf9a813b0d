// HTTP dates (RFC 9110 section 5.6.7): IMF-fixdate for what the server sends
// (the Date field of every answer, a file's Last-Modified), and the three forms
// a recipient accepts in conditional request headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pb::http {

// The range of seconds since the epoch whose year has four digits (0000-9999),
// the only ones an HTTP date can carry.
inline constexpr int64_t kMinHttpDate = -62167219200;  // 0000-01-01 00:00:00
inline constexpr int64_t kMaxHttpDate = 253402300799;  // 9999-12-31 23:59:59

inline bool representableAsHttpDate(int64_t unixSeconds) {
  return unixSeconds >= kMinHttpDate && unixSeconds <= kMaxHttpDate;
}

inline constexpr size_t kHttpDateLength = 29;

// "Sun, 06 Nov 1994 08:49:37 GMT". `unixSeconds` must be representable.
std::string formatHttpDate(int64_t unixSeconds);
// The same text written into `out` (exactly kHttpDateLength bytes).
void formatHttpDate(int64_t unixSeconds, char* out);
// The same text, valid until the second call after this one on this thread.
// The last two seconds asked for on a thread stay formatted, so the current
// date and the date of a file served over and over are not formatted again.
std::string_view httpDateText(int64_t unixSeconds);

// httpDateText of the current second (by the coarse real-time clock).
std::string_view currentHttpDate();

// Seconds since the epoch of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// RFC 850 date ("Sunday, 06-Nov-94 08:49:37 GMT", years 69-99 in the 1900s) or
// asctime date ("Sun Nov  6 08:49:37 1994"); nullopt for anything else. The
// weekday must be a valid name but is not checked against the date.
std::optional<int64_t> parseHttpDate(std::string_view text);

// The two ways parseHttpDate reads a date, public so that tests can hold them
// to the same answers. parseImfFixdateLayout reads only an IMF-fixdate, by its
// fixed byte positions, and gives nullopt for any other text; parseHttpDate
// tries it first and falls back to parseHttpDateByGrammar, which walks the
// grammar of all three forms.
std::optional<int64_t> parseImfFixdateLayout(std::string_view text);
std::optional<int64_t> parseHttpDateByGrammar(std::string_view text);

}  // namespace pb::http
