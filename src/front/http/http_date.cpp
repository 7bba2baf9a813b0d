/*
 * Turns seconds since the epoch into the fixed 29-byte GMT text and reads three written date forms
 * back into seconds. Formatting splits the count into days and time of day, then the day number
 * into year, month and day. The parsers take the text apart from the front or by position and meet
 * in toUnix, which checks day and range. The only state that lasts between calls is a two-entry
 * text cache per thread.
 */
#include "front/http/http_date.h"

#include <pagebridge/base/coarse_clock.h>

#include <array>

namespace pb::http {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years here start on 1 March, so January and February count with the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, so yoe stays in 0-399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March as 0, and (153 * mp + 2) / 5 is the number of days before one: 31 for
  // April, 61 for May, 306 for January.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On an era's last day, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would come to 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

unsigned daysInMonth(int64_t year, unsigned month) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month != 2) return kLengths[month - 1];
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

// Leaves `sv` untouched on a mismatch, so a caller can try one literal after another. A view
// shorter than `lit` simply fails to match.
bool consume(std::string_view& sv, std::string_view lit) {
  if (sv.substr(0, lit.size()) != lit) return false;
  sv.remove_prefix(lit.size());
  return true;
}

// Exactly `n` decimal digits.
std::optional<int> digits(std::string_view& sv, size_t n) {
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
  for (auto name : names) {
    if (consume(sv, name)) return true;
  }
  return false;
}

// The index of the three-letter name at `p`, or -1.
template <const auto& names>
int threeLetterIndex(const char* p) {
  // Three bytes in one number, so a name takes a single comparison: "Jan" is 0x4A616E. The casts
  // to unsigned char keep a byte above 0x7F from spreading its sign over the others.
  constexpr auto packed = [](const char* s) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 | static_cast<unsigned char>(s[2]);
  };
  static constexpr auto kPacked = [&] {
    std::array<uint32_t, names.size()> t{};
    for (size_t i = 0; i < names.size(); ++i) t[i] = packed(names[i].data());
    return t;
  }();
  const uint32_t key = packed(p);
  for (size_t i = 0; i < kPacked.size(); ++i) {
    if (kPacked[i] == key) return static_cast<int>(i);
  }
  return -1;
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
  // digits() gives no negative values, so upper bounds are enough. Second 60 passes in any minute,
  // and toUnix then carries it into the next: 08:49:60 equals 08:50:00.
  if (!s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return TimeOfDay{*h, *m, *s};
}

std::optional<int64_t> toUnix(int64_t year, unsigned mon, int day, const TimeOfDay& t) {
  // Needs `mon` in 1-12, as daysInMonth indexes a table with it. 29 Feb 1900 stops here, 29 Feb
  // 2000 passes.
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
  // The separating space is already gone, so a second one means a padded one-digit day: " 6" reads
  // one digit, "16" reads two.
  auto day = consume(sv, " ") ? digits(sv, 1) : digits(sv, 2);
  if (!day || !consume(sv, " ")) return std::nullopt;
  auto t = timeOfDay(sv);
  if (!t || !consume(sv, " ")) return std::nullopt;
  auto year = digits(sv, 4);
  if (!year || !sv.empty()) return std::nullopt;
  return toUnix(*year, *mon, *day, *t);
}

}  // namespace

void formatHttpDate(int64_t unixSeconds, char* out) {
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and second
  // -1, corrected to day -1 and 86399, which is 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const Civil c = civilFromDays(days);
  const auto weekday = static_cast<size_t>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  // Writes exactly two digits, so `v` must lie in 0-99; a representable date keeps both halves of
  // the year there.
  auto two = [](char* p, int64_t v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  kDays[weekday].copy(out, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, c.day);
  out[7] = ' ';
  kMonths[c.month - 1].copy(out + 8, 3);
  out[11] = ' ';
  two(out + 12, c.year / 100);
  two(out + 14, c.year % 100);
  out[16] = ' ';
  two(out + 17, secs / 3600);
  out[19] = ':';
  two(out + 20, secs / 60 % 60);
  out[22] = ':';
  two(out + 23, secs % 60);
  std::string_view(" GMT").copy(out + 25, 4);
}

std::string formatHttpDate(int64_t unixSeconds) {
  std::string out(kHttpDateLength, '\0');
  formatHttpDate(unixSeconds, out.data());
  return out;
}

std::string_view httpDateText(int64_t unixSeconds) {
  // Per thread, so that no two threads ever share the text being rewritten.
  struct Entry {
    // A second no valid caller asks for, so an entry not yet filled does not match.
    int64_t second = kMinHttpDate - 1;
    char text[kHttpDateLength];
  };
  thread_local Entry entries[2];
  thread_local size_t latest = 0;
  if (entries[latest].second != unixSeconds) {
    // The other entry is the older one: reuse it, keeping the latest text valid.
    latest ^= 1;
    Entry& e = entries[latest];
    // Two seconds asked for in turn both stay cached: for A, B, A the third call only flips
    // `latest` back to A's entry.
    if (e.second != unixSeconds) {
      formatHttpDate(unixSeconds, e.text);
      e.second = unixSeconds;
    }
  }
  return {entries[latest].text, kHttpDateLength};
}

std::string_view currentHttpDate() {
  return httpDateText(coarseWallSeconds());
}

// IMF-fixdate by position:
//   0         1         2
//   01234567890123456789012345678
//   Sun, 06 Nov 1994 08:49:37 GMT
std::optional<int64_t> parseImfFixdateLayout(std::string_view text) {
  if (text.size() != kHttpDateLength) return std::nullopt;
  const char* p = text.data();
  if (p[3] != ',' || p[4] != ' ' || p[7] != ' ' || p[11] != ' ' || p[16] != ' ' || p[19] != ':' ||
      p[22] != ':' || p[25] != ' ' || p[26] != 'G' || p[27] != 'M' || p[28] != 'T') {
    return std::nullopt;
  }
  // Each place as a digit value; a non-digit comes out above 9.
  auto at = [p](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(p[i])) - '0'; };
  const unsigned places[] = {at(5),  at(6),  at(12), at(13), at(14), at(15),
                             at(17), at(18), at(20), at(21), at(23), at(24)};
  for (unsigned d : places) {
    if (d > 9) return std::nullopt;
  }
  const int mon = threeLetterIndex<kMonths>(p + 8);
  if (mon < 0 || threeLetterIndex<kDays>(p) < 0) return std::nullopt;
  const TimeOfDay t{static_cast<int>(places[6] * 10 + places[7]),
                    static_cast<int>(places[8] * 10 + places[9]),
                    static_cast<int>(places[10] * 10 + places[11])};
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  const auto year = static_cast<int64_t>(places[2] * 1000 + places[3] * 100 + places[4] * 10 + places[5]);
  return toUnix(year, static_cast<unsigned>(mon) + 1, static_cast<int>(places[0] * 10 + places[1]), t);
}

std::optional<int64_t> parseHttpDateByGrammar(std::string_view text) {
  // text[3] tells the forms apart: "Sun," is IMF-fixdate, "Sun " asctime, and a long day name has
  // a letter there. Shorter text has no such byte to read.
  if (text.size() < 4) return std::nullopt;
  if (text[3] == ',') return parseImfFixdate(text);
  if (text[3] == ' ') return parseAsctime(text);
  return parseRfc850(text);
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  // A miss here does not settle it: the other two forms still need the grammar.
  if (auto t = parseImfFixdateLayout(text)) return t;
  return parseHttpDateByGrammar(text);
}

}  // namespace pb::http
