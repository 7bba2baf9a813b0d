#include "process/log.h"

#include <pagebridge/base/calendar.h>
#include <pagebridge/base/clock.h>
#include <pagebridge/base/hex.h>
#include <pagebridge/base/process.h>
#include <pagebridge/base/utf8.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace pb {
namespace {

int logFd = 2;

// Held for each write, and for good by the last line, so that the line that
// says the process ends is the last one a reader sees.
std::mutex& writeLock() {
  static std::mutex lock;
  return lock;
}

// `last` keeps the lock for good: the process is about to end.
void writeOnce(const char* data, size_t size, bool last = false) {
  writeLock().lock();
  writeLineOnce(logFd, std::string_view(data, size));
  if (!last) writeLock().unlock();
}

// Where to cut `text` so that at most `maxBytes` bytes stay and no UTF-8
// sequence is split.
size_t cutPoint(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

// Writes prefix + formatted message + newline in one write call, at most
// kMaxLogLine bytes: a longer message is cut and ends in "…".
void emit(const char* prefix, size_t prefixLen, const char* format, va_list args, bool last = false) {
  char buf[kMaxLogLine + 1];  // vsnprintf's terminating NUL takes the last byte
  memcpy(buf, prefix, prefixLen);
  const int n = vsnprintf(buf + prefixLen, sizeof buf - prefixLen, format, args);
  if (n < 0) return;
  size_t total = prefixLen + static_cast<size_t>(n) + 1;
  if (total > kMaxLogLine) {
    const std::string_view message(buf + prefixLen, kMaxLogLine - prefixLen);
    const size_t keep = cutPoint(message, message.size() - kEllipsis.size() - 1);
    memcpy(buf + prefixLen + keep, kEllipsis.data(), kEllipsis.size());
    total = prefixLen + keep + kEllipsis.size() + 1;
  }
  buf[total - 1] = '\n';
  writeOnce(buf, total, last);
}

// logf's line: the time now, then the message.
void emitTimestamped(const char* format, va_list args, bool last = false) {
  std::string prefix = formatLogTime(systemClock().wallNanos());
  prefix += ' ';
  emit(prefix.data(), prefix.size(), format, args, last);
}

void appendHex(std::string& out, const char* lead, uint32_t value, int digits) {
  out += lead;
  pb::appendHex(out, value, digits);
}

// Characters above ASCII that print nothing visible or move the text around:
// C1 controls, format characters, separators, private use, non-characters.
bool unprintable(uint32_t c) {
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
  };
  if ((c & 0xFFFE) == 0xFFFE) return true;
  for (const Range& r : kRanges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// Characters that end or reorder a line on a terminal or in a log viewer.
bool lineBreaking(uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void setLogFd(int fd) {
  logFd = fd;
}

std::string formatLogTime(int64_t wallNanos) {
  // Floor division, so that a time before the epoch still gets a fraction in 0..999.
  int64_t secs = wallNanos / 1000000000;
  int64_t nanos = wallNanos % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  const CalendarTime u = utcCalendarTime(secs);
  char out[40];
  int len = snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", u.year, u.month, u.day, u.hour,
                     u.minute, u.second, static_cast<int>(nanos / 1000000));
  return std::string(out, static_cast<size_t>(len));
}

std::string formatStdLogTime(int64_t unixSeconds) {
  const CalendarTime l = localCalendarTime(unixSeconds);
  char out[32];
  int len = snprintf(out, sizeof out, "%04d/%02d/%02d %02d:%02d:%02d", l.year, l.month, l.day, l.hour,
                     l.minute, l.second);
  return std::string(out, static_cast<size_t>(len));
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emitTimestamped(format, args);
  va_end(args);
}

void logfAndExit(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  emitTimestamped(format, args, true);
  va_end(args);
  exitNow(status);
}

void stdLogf(const char* format, ...) {
  std::string prefix = formatStdLogTime(static_cast<int64_t>(time(nullptr)));
  prefix += ' ';
  va_list args;
  va_start(args, format);
  emit(prefix.data(), prefix.size(), format, args);
  va_end(args);
}

void writeStandardError(std::string_view bytes) {
  writeOnce(bytes.data(), bytes.size());
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8Length(text, i);
    if (n == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    const uint32_t cp = decodeUtf8(text, i, n);
    i += n;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      appendHex(out, "\\x", cp, 2);
    } else if (cp >= 0x80 && unprintable(cp)) {
      if (cp < 0x10000) {
        appendHex(out, "\\u", cp, 4);
      } else {
        appendHex(out, "\\U", cp, 8);
      }
    } else {
      out.append(text.substr(i - n, n));
    }
  }
  out += '"';
  return out;
}

std::string shortenForLog(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::string out(text.substr(0, cutPoint(text, maxBytes)));
  out += kEllipsis;
  return out;
}

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8Length(text, i);
    if (n == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
    } else if (n == 1) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        appendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    } else {
      const uint32_t cp = decodeUtf8(text, i, n);
      if (lineBreaking(cp)) {
        appendHex(out, "\\u", cp, 4);
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
    }
  }
  return out;
}

}  // namespace pb
