#include "front/files/file_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "front/http/http_date.h"

namespace pb {
namespace {

constexpr int64_t kTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(FileContent, ModificationTimeKnownOnlyWhenItSaysSomething) {
  struct Case {
    const char* name;
    timespec mtime;
    std::optional<int64_t> want;
  } cases[] = {
      {"ordinary", {kTime, 999999999}, kTime},
      {"exactly the epoch", {0, 0}, std::nullopt},
      {"just after the epoch", {0, 1}, 0},
      {"before the epoch", {-1, 0}, -1},
      {"last four-digit year", {http::kMaxHttpDate, 0}, http::kMaxHttpDate},
      {"five-digit year", {http::kMaxHttpDate + 1, 0}, std::nullopt},
      {"before year zero", {http::kMinHttpDate - 1, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    st.st_mtim = c.mtime;
    EXPECT_EQ(files::modificationTime(st), c.want);
  }
}

}  // namespace
}  // namespace pb
