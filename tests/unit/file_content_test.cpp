/*
 * Checks when a file's modification time counts as known: modificationTime must give back the
 * whole seconds, or nothing for the exact epoch and for times outside the range of HTTP dates.
 */
#include "front/files/file_content.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "front/http/http_date.h"

namespace pb {
namespace {

constexpr int64_t kTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// A file modified at `seconds` and `nanos` past them, as the base describes it.
FileInfo modifiedAt(int64_t seconds, int64_t nanos) {
  FileInfo info;
  info.modifiedSeconds = seconds;
  constexpr int64_t kPerSecond = 1000000000;
  // Clamps before multiplying, because signed overflow is undefined. Seconds up to 9223372035 are
  // multiplied out, which leaves room for the nanoseconds; kMaxHttpDate lies far above and gets
  // INT64_MAX.
  info.modifiedNanos = seconds > INT64_MAX / kPerSecond - 1   ? INT64_MAX
                       : seconds < INT64_MIN / kPerSecond + 1 ? INT64_MIN
                                                              : seconds * kPerSecond + nanos;
  return info;
}

// Zero seconds alone do not make a time unknown: with 1 nanosecond the answer is 0, with none it
// is nullopt.
TEST(FileContent, ModificationTimeKnownOnlyWhenItSaysSomething) {
  struct Case {
    const char* name;
    int64_t seconds;
    int64_t nanos;
    std::optional<int64_t> want;
  } cases[] = {
      {"ordinary", kTime, 999999999, kTime},
      {"exactly the epoch", 0, 0, std::nullopt},
      {"just after the epoch", 0, 1, 0},
      {"before the epoch", -1, 0, -1},
      {"last four-digit year", http::kMaxHttpDate, 0, http::kMaxHttpDate},
      {"five-digit year", http::kMaxHttpDate + 1, 0, std::nullopt},
      {"before year zero", http::kMinHttpDate - 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files::modificationTime(modifiedAt(c.seconds, c.nanos)), c.want);
  }
}

}  // namespace
}  // namespace pb
