/*
 * Checks the status table from both sides: kStatusText, picked by a code fixed at compile time,
 * and reasonPhrase, which looks up a code at run time.
 */
#include "front/http/status.h"

#include <gtest/gtest.h>

#include <string>

namespace pb::http {
namespace {

TEST(StatusText, IsTheCodeAndThePhraseOfTheTable) {
  EXPECT_EQ(kStatusText<200>, "200 OK");
  EXPECT_EQ(kStatusText<403>, "403 Forbidden");
  EXPECT_EQ(kStatusText<431>, "431 Request Header Fields Too Large");
  EXPECT_EQ(kStatusText<505>, "505 HTTP Version Not Supported");
  // Each text is the table's own phrase behind its code.
  EXPECT_EQ(kStatusText<416>, "416 " + std::string(reasonPhrase(416)));
}

TEST(ReasonPhrase, KnowsOnlyTheCodesOfTheTable) {
  // 199 and 600 fall outside the table, as does 0; an unknown code gives an empty phrase, not an
  // error.
  struct Case {
    int code;
    std::string_view want;
  } cases[] = {{100, "Continue"},
               {301, "Moved Permanently"},
               {500, "Internal Server Error"},
               {199, ""},
               {600, ""},
               {0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(reasonPhrase(c.code), c.want);
  }
}

}  // namespace
}  // namespace pb::http
