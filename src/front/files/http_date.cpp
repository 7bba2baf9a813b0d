/*
 * Converts between Unix seconds and HTTP date text by integer arithmetic on constant tables, with
 * no locale or time zone involved. When parsing, parseHttpDate picks one of three form parsers by
 * the fourth byte. The form parser takes its own view of the text and eats it from the front
 * through small helpers, then hands the fields to toUnix, which checks the day and the range.
 * Formatting runs the other way, splitting the seconds into days and time of day and turning the
 * days into a date with civilFromDays.
 */
#include "front/files/http_date.h"

#include <array>

namespace pb::files {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, which puts the leap day last.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 gives y = -1, era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March as 0, and (153 * m + 2) / 5 gives the days before them: 0, 31, 61, 92
  // and so on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil, with the same March-based years and 400-year eras of 146097 days.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing, so a cycle's last day stays in its year:
  // doe 1460 gives 1459 / 365 = 3, where plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// `month` must be 1-12, since it indexes the table unchecked; month() yields nothing else.
unsigned daysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month != 2) return kLengths[month - 1];
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

// On a mismatch the view is left untouched, so callers can try one literal after another.
bool consume(std::string_view& sv, std::string_view lit) {
  if (sv.substr(0, lit.size()) != lit) return false;
  sv.remove_prefix(lit.size());
  return true;
}

// Exactly `n` decimal digits.
std::optional<int> digits(std::string_view& sv, size_t n) {
  // The length is checked before any byte is read, and the view moves on only after all `n` bytes
  // proved to be digits.
  if (sv.size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = sv[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  sv.remove_prefix(n);
  return v;
}

template <size_t N>
bool consumeName(std::string_view& sv, const std::array<std::string_view, N>& names) {
  // No name in either table is a prefix of another, so the first match is the right one. Case must
  // match exactly.
  for (auto name : names) {
    if (consume(sv, name)) return true;
  }
  return false;
}

std::optional<unsigned> month(std::string_view& sv) {
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (consume(sv, kMonths[i])) return i + 1;
  }
  return std::nullopt;
}

struct TimeOfDay {
  int hour, minute, second;
};

// time-of-day = hour ":" minute ":" second (a leap second 60 is allowed)
std::optional<TimeOfDay> timeOfDay(std::string_view& sv) {
  auto h = digits(sv, 2);
  if (!h || !consume(sv, ":")) return std::nullopt;
  auto m = digits(sv, 2);
  if (!m || !consume(sv, ":")) return std::nullopt;
  auto s = digits(sv, 2);
  // 23:59:60 passes and 24:00:00 does not.
  if (!s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return TimeOfDay{*h, *m, *s};
}

// Second 60 simply runs on into the next minute, so 23:59:60 gives the same number as 00:00:00 of
// the following day.
std::optional<int64_t> toUnix(int64_t year, unsigned mon, int day, const TimeOfDay& t) {
  if (day < 1 || static_cast<unsigned>(day) > daysInMonth(year, mon)) return std::nullopt;
  const int64_t unix =
      daysFromCivil(year, mon, static_cast<unsigned>(day)) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  // A leap second on the last day of 9999 would name a time no date form can write.
  if (!representableAsHttpDate(unix)) return std::nullopt;
  return unix;
}

// IMF-fixdate = day-name "," SP day SP month SP year SP time-of-day SP "GMT"
std::optional<int64_t> parseImfFixdate(std::string_view sv) {
  if (!consumeName(sv, kDays) || !consume(sv, ", ")) return std::nullopt;
  auto day = digits(sv, 2);
  if (!day || !consume(sv, " ")) return std::nullopt;
  auto mon = month(sv);
  if (!mon || !consume(sv, " ")) return std::nullopt;
  auto year = digits(sv, 4);
  if (!year || !consume(sv, " ")) return std::nullopt;
  auto t = timeOfDay(sv);
  // Text left over after "GMT" makes the whole date invalid.
  if (!t || !consume(sv, " GMT") || !sv.empty()) return std::nullopt;
  return toUnix(*year, *mon, *day, *t);
}

// rfc850-date = day-name-l "," SP day "-" month "-" 2DIGIT SP time-of-day SP "GMT"
std::optional<int64_t> parseRfc850(std::string_view sv) {
  if (!consumeName(sv, kLongDays) || !consume(sv, ", ")) return std::nullopt;
  auto day = digits(sv, 2);
  if (!day || !consume(sv, "-")) return std::nullopt;
  auto mon = month(sv);
  if (!mon || !consume(sv, "-")) return std::nullopt;
  auto yy = digits(sv, 2);
  if (!yy || !consume(sv, " ")) return std::nullopt;
  auto t = timeOfDay(sv);
  if (!t || !consume(sv, " GMT") || !sv.empty()) return std::nullopt;
  // 69 becomes 1969 and 68 becomes 2068.
  return toUnix(*yy >= 69 ? 1900 + *yy : 2000 + *yy, *mon, *day, *t);
}

// asctime-date = day-name SP month SP ( 2DIGIT / ( SP DIGIT ) ) SP time-of-day SP year
std::optional<int64_t> parseAsctime(std::string_view sv) {
  if (!consumeName(sv, kDays) || !consume(sv, " ")) return std::nullopt;
  auto mon = month(sv);
  if (!mon || !consume(sv, " ")) return std::nullopt;
  // The separating space is already gone, so a second one announces a one-digit day: "Nov  6"
  // reads one digit, "Nov 16" reads two.
  auto day = consume(sv, " ") ? digits(sv, 1) : digits(sv, 2);
  if (!day || !consume(sv, " ")) return std::nullopt;
  auto t = timeOfDay(sv);
  if (!t || !consume(sv, " ")) return std::nullopt;
  auto year = digits(sv, 4);
  if (!year || !sv.empty()) return std::nullopt;
  return toUnix(*year, *mon, *day, *t);
}

}  // namespace

std::string formatHttpDate(int64_t unixSeconds) {
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  // Moves times before 1970 to a non-negative time of day: -1 becomes day -1 with second 86399,
  // which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  Civil c = civilFromDays(days);
  // The remainder can be as low as -6, hence the added 7. Day -1 gives (-1 + 7 + 4) % 7 = 3,
  // "Wed".
  auto weekday = static_cast<size_t>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  // Right for 0-99 only, which is why the year must have at most four digits.
  auto two = [](int64_t v) { return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}; };
  std::string out;
  out.reserve(29);
  out.append(kDays[weekday]).append(", ").append(two(c.day)).append(" ");
  out.append(kMonths[c.month - 1]).append(" ");
  out.append(two(c.year / 100)).append(two(c.year % 100)).append(" ");
  out.append(two(secs / 3600)).append(":").append(two(secs / 60 % 60)).append(":").append(two(secs % 60));
  out.append(" GMT");
  return out;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  // A short weekday name is followed by a comma or a space, while a long one has a letter here
  // ("Sund").
  if (text[3] == ',') return parseImfFixdate(text);
  if (text[3] == ' ') return parseAsctime(text);
  return parseRfc850(text);
}

}  // namespace pb::files
