// The HTTP date of the Date header (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <cstdint>
#include <string_view>

namespace pb::http {

inline constexpr size_t kHttpDateLength = 29;

// Writes the date of `unixSeconds` into `out` (exactly kHttpDateLength bytes).
void formatHttpDate(int64_t unixSeconds, char* out);

// The current date, formatted at most once per second on each thread.
std::string_view currentHttpDate();

}  // namespace pb::http
