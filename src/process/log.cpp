#include "process/log.h"
#include "process/utf8.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace pb {
namespace {

int logFd = 2;

// Writes prefix + formatted message + newline in one write call.
void emit(const char* prefix, size_t prefixLen, const char* format, va_list args) {
  char stack[1024];
  std::string heap;
  char* buf = stack;
  size_t cap = sizeof stack;
  memcpy(buf, prefix, prefixLen);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(buf + prefixLen, cap - prefixLen, format, copy);
  va_end(copy);
  if (n < 0) return;
  size_t total = prefixLen + static_cast<size_t>(n) + 1;
  if (total > cap) {
    heap.resize(total + 1);
    buf = heap.data();
    memcpy(buf, prefix, prefixLen);
    vsnprintf(buf + prefixLen, total - prefixLen + 1, format, args);
  }
  buf[total - 1] = '\n';
  ssize_t r = ::write(logFd, buf, total);
  (void)r;
}

}  // namespace

void setLogFd(int fd) { logFd = fd; }

void logf(const char* format, ...) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char prefix[40];
  // Milliseconds are cut off, never rounded.
  int len = snprintf(prefix, sizeof prefix, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     static_cast<int>(ts.tv_nsec / 1000000));
  va_list args;
  va_start(args, format);
  emit(prefix, static_cast<size_t>(len), format, args);
  va_end(args);
}

void stdLogf(const char* format, ...) {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  char prefix[32];
  int len = snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  va_list args;
  va_start(args, format);
  emit(prefix, static_cast<size_t>(len), format, args);
  va_end(args);
}

namespace {

void appendHexEscape(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  out += "\\x";
  out += hex[c >> 4];
  out += hex[c & 15];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = utf8Length(text, i);
    if (n == 0) {
      appendHexEscape(out, c);
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          appendHexEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          appendHexEscape(out, c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace pb
