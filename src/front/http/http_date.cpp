#include "front/http/http_date.h"

#include <ctime>

namespace pb::http {
namespace {

void twoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void formatHttpDate(int64_t unixSeconds, char* out) {
  static const char days[] = "SunMonTueWedThuFriSat";
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  time_t t = static_cast<time_t>(unixSeconds);
  tm u{};
  gmtime_r(&t, &u);
  char* p = out;
  for (int i = 0; i < 3; ++i) *p++ = days[u.tm_wday * 3 + i];
  *p++ = ',';
  *p++ = ' ';
  twoDigits(p, u.tm_mday);
  p += 2;
  *p++ = ' ';
  for (int i = 0; i < 3; ++i) *p++ = months[u.tm_mon * 3 + i];
  *p++ = ' ';
  int year = u.tm_year + 1900;
  twoDigits(p, (year / 100) % 100);
  twoDigits(p + 2, year % 100);
  p += 4;
  *p++ = ' ';
  twoDigits(p, u.tm_hour);
  p[2] = ':';
  twoDigits(p + 3, u.tm_min);
  p[5] = ':';
  twoDigits(p + 6, u.tm_sec);
  p += 8;
  for (char c : {' ', 'G', 'M', 'T'}) *p++ = c;
}

std::string_view currentHttpDate() {
  // Per thread, so that no two threads ever share the text being rewritten.
  thread_local int64_t second = -1;
  thread_local char text[kHttpDateLength];
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != second) {
    formatHttpDate(ts.tv_sec, text);
    second = ts.tv_sec;
  }
  return {text, kHttpDateLength};
}

}  // namespace pb::http
