#include "front/http/body_drop.h"

#include <gtest/gtest.h>

#include <string>

namespace pb::http {
namespace {

using Outcome = BodyDropper::Outcome;

std::string chunked(size_t size) {
  char line[32];
  snprintf(line, sizeof line, "%zx\r\n", size);
  return line + std::string(size, 'c') + "\r\n0\r\n\r\n";
}

// Drops `body` fed in pieces of `step` bytes; returns the outcome and the bytes used.
std::pair<Outcome, size_t> dropAll(BodyDropper d, const std::string& body, size_t step) {
  size_t used = 0;
  while (used < body.size() && d.outcome() == Outcome::Pending) {
    const size_t n = d.drop(std::string_view(body).substr(used, step));
    if (n == 0) break;
    used += n;
  }
  return {d.outcome(), used};
}

TEST(BodyDropper, OneLimitWhateverFramesTheBody) {
  struct Case {
    uint64_t size;
    Outcome want;
  } cases[] = {{0, Outcome::Complete},
               {1, Outcome::Complete},
               {kMaxDroppedBody, Outcome::Complete},
               {kMaxDroppedBody + 1, Outcome::TooLarge},
               {kMaxDroppedBody + 2, Outcome::TooLarge}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A declared length is judged before a byte is read.
    BodyDropper declared(false, c.size, kMaxDroppedBody);
    if (c.want == Outcome::TooLarge) {
      EXPECT_EQ(declared.outcome(), Outcome::TooLarge);
    }
    EXPECT_EQ(dropAll(declared, std::string(c.size, 'b') + "NEXT", 4096).first, c.want);
    if (c.size == 0) continue;  // an empty chunked body is still its last chunk
    auto [outcome, used] = dropAll(BodyDropper(true, 0, kMaxDroppedBody), chunked(c.size) + "NEXT", 4096);
    EXPECT_EQ(outcome, c.want);
    // A whole body leaves the next request's bytes alone.
    if (c.want == Outcome::Complete) {
      EXPECT_EQ(used, chunked(c.size).size());
    }
  }
}

TEST(BodyDropper, EndsEarlyOrMalformed) {
  BodyDropper cut(false, 10, kMaxDroppedBody);
  EXPECT_EQ(cut.drop("abc"), 3u);
  EXPECT_EQ(cut.outcome(), Outcome::Pending);
  cut.inputEnded();
  EXPECT_EQ(cut.outcome(), Outcome::Broken);

  BodyDropper bad(true, 0, kMaxDroppedBody);
  bad.drop("zz\r\n");
  EXPECT_EQ(bad.outcome(), Outcome::Broken);

  BodyDropper options(false, kMaxOptionsBody + 1, kMaxOptionsBody);
  EXPECT_EQ(options.outcome(), Outcome::TooLarge);
}

}  // namespace
}  // namespace pb::http
