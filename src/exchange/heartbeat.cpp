#include "exchange/heartbeat.h"

#include <pagebridge/base/error_kind.h>
#include <pagebridge/base/path.h>
#include <pagebridge/base/read_file.h>
#include <pagebridge/base/shared_open.h>
#include <pagebridge/base/utf8.h>
#include <pagebridge/contract.h>

#include <cerrno>
#include <charconv>

#include "exchange/json_reader.h"

namespace pb {
namespace {

// "\"ts_ms\" " followed by `what`: what is wrong with the time member.
std::string timeProblem(std::string_view what) {
  std::string text(1, '"');
  text.append(kHeartbeatTimeKey).append("\" ").append(what);
  return text;
}

// A heartbeat is a few dozen bytes; reading a huge one every second would cost
// the machine more than the watch is worth.
constexpr size_t kMaxHeartbeatBytes = 64 * 1024;

// Whether `c` and the ASCII character `a` fall in one orbit of Unicode simple
// case folding. Only two non-ASCII characters fold onto ASCII letters: U+017F
// LATIN SMALL LETTER LONG S (s) and U+212A KELVIN SIGN (k).
bool foldsTogether(char32_t c, char a) {
  auto lower = [](char32_t x) { return x >= 'A' && x <= 'Z' ? x + ('a' - 'A') : x; };
  const char32_t la = lower(static_cast<unsigned char>(a));
  if (c == 0x017F) return la == 's';
  if (c == 0x212A) return la == 'k';
  return c < 0x80 && lower(c) == la;
}

// `name` (unescaped UTF-8) equals the ASCII `key` exactly or under simple case folding.
bool matchesKey(std::string_view name, std::string_view key) {
  if (name == key) return true;
  size_t k = 0;
  for (size_t i = 0; i < name.size();) {
    const size_t n = utf8Length(name, i);
    if (n == 0 || k == key.size()) return false;
    if (!foldsTogether(decodeUtf8(name, i, n), key[k])) return false;
    i += n;
    ++k;
  }
  return k == key.size();
}

// The errors name no value: a plugin writing a new wrong time each second has
// made one mistake, not a new one each time.
Status integerInto(const JsonMember& m, int64_t& out) {
  const Error notInteger{timeProblem("is not an integer")};
  if (m.kind != JsonKind::Number) return notInteger;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(m.value.data(), m.value.data() + m.value.size(), v);
  if (ec == std::errc::result_out_of_range) return Error{timeProblem("is out of range")};
  if (ec != std::errc() || end != m.value.data() + m.value.size()) return notInteger;
  out = v;
  return Ok{};
}

}  // namespace

Status decodeHeartbeat(std::string_view text, HeartbeatRecord& record) {
  Result<JsonTopLevel> top = readJsonTopLevel(text);
  if (!top) return Error{"not valid JSON: " + top.error().message};
  switch (top.value().kind) {
    case JsonKind::Null:
      return Ok{};
    case JsonKind::Object:
      break;
    default:
      return Error{"not a JSON object"};
  }
  Status first = Ok{};
  for (const JsonMember& m : top.value().members) {
    if (!matchesKey(unescapeJsonString(m.rawName), kHeartbeatTimeKey)) continue;
    if (m.kind == JsonKind::Null) continue;
    Status stored = integerInto(m, record.TimeMs);
    if (!stored && first) first = stored;
  }
  return first;
}

double heartbeatAge(int64_t timeMs, int64_t wallNowNanos) {
  // 128 bits hold the difference of any two such instants in nanoseconds.
  const __int128 nanos = static_cast<__int128>(wallNowNanos) - static_cast<__int128>(timeMs) * 1000000;
  const int64_t sec = static_cast<int64_t>(nanos / kNanosPerSecond);
  const int64_t rest = static_cast<int64_t>(nanos % kNanosPerSecond);
  return static_cast<double>(sec) + static_cast<double>(rest) / 1e9;
}

HeartbeatReading readHeartbeat(const std::string& ipcDir, const Clock& clock) {
  const std::string path = joinPath(ipcDir, kHeartbeatFile);
  bool foreignLink = false;
  Result<OpenRegularFile> file = openSharedRegularFile(path, &foreignLink);
  if (!file) {
    if (foreignLink) return {-1, std::string(kForeignLinkReason)};
    const int err = file.error().code;
    if (isMissing(err)) return {};
    if (err == EISDIR || err == EINVAL) return {-1, "not a regular file"};
    return {-1, systemReason(err)};
  }
  // Judged by its size when opened, and one byte past the limit tells a file
  // that grew since: a huge heartbeat is never read whole.
  if (file.value().size > kMaxHeartbeatBytes) return {-1, "too large"};
  Result<std::string> text = readToEnd(file.value(), path, kMaxHeartbeatBytes + 1);
  file.value().file.close();
  if (!text) return {-1, systemReason(text.error().code)};
  if (text.value().size() > kMaxHeartbeatBytes) return {-1, "too large"};
  HeartbeatRecord record;
  if (Status decoded = decodeHeartbeat(text.value(), record); !decoded) return {-1, decoded.error().message};
  if (record.TimeMs == 0) return {-1, timeProblem("is missing, null or 0")};
  const double age = heartbeatAge(record.TimeMs, clock.wallNanos());
  if (age < 0) return {age, timeProblem("is in the future")};
  return {age, ""};
}

double heartbeatAgeSeconds(const std::string& ipcDir, const Clock& clock) {
  return readHeartbeat(ipcDir, clock).ageSeconds;
}

}  // namespace pb
