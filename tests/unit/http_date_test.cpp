/*
 * Holds HTTP dates to known pairs of text and seconds since 1970, then checks the functions
 * against each other. Formatting and parsing must undo one another, and parseHttpDate must agree
 * with the slower reading by grammar whether or not the fixed-layout reading applies. The texts
 * httpDateText hands out are views into storage kept per thread, so their lifetime across later
 * calls is tested as well.
 */
#include "front/http/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace pb::http {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  struct Case {
    const char* name;
    // Seconds since the start of 1970 in GMT, negative before it: -1 is the last second of 1969.
    int64_t seconds;
    const char* want;
  } cases[] = {
      {"rfc example", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"epoch", 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"leap day", 951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {"before the epoch", -1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"first representable", kMinHttpDate, "Sat, 01 Jan 0000 00:00:00 GMT"},
      {"last representable", kMaxHttpDate, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {"past 2038", 4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
      {"last second of a century", 4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatHttpDate(c.seconds), c.want);
  }
}

TEST(HttpDate, ParsesTheThreeForms) {
  struct Case {
    const char* name;
    const char* text;
    // Empty when the text must be refused. Second 60 is read as the first second of the next
    // minute: 6 Nov 1994 begins at 784080000, so 23:59:60 that day gives 784080000 + 86400 =
    // 784166400. At the end of 9999 the same step would pass kMaxHttpDate, so that text is
    // refused.
    std::optional<int64_t> want;
  } cases[] = {
      {"imf-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"rfc 850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"asctime one-digit day", "Sun Nov  6 08:49:37 1994", 784111777},
      {"asctime two-digit day", "Thu Nov 10 08:49:37 1994", 784457377},
      {"rfc 850 year 68 is 2068", "Friday, 01-Jan-68 00:00:00 GMT", 3092601600},
      {"rfc 850 year 69 is 1969", "Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
      {"weekday not checked", "Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"leap second", "Sun, 06 Nov 1994 23:59:60 GMT", 784166400},
      {"leap second past the last writable date", "Fri, 31 Dec 9999 23:59:60 GMT", std::nullopt},
      {"leap day", "Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"no leap day in 1900", "Thu, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"day 31 of a 30-day month", "Thu, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"day zero", "Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"minute 60", "Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"other zone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"lower-case month", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"unknown day name", "Sum, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"short day name in rfc 850", "Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"one-digit day in imf", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"two-digit year in imf", "Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"trailing text", "Sun, 06 Nov 1994 08:49:37 GMTX", std::nullopt},
      {"asctime padded with zero", "Sun Nov 06 08:49:37 1994", 784111777},
      {"asctime missing year", "Sun Nov  6 08:49:37", std::nullopt},
      {"empty", "", std::nullopt},
      {"garbage", "yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseHttpDate(c.text), c.want);
  }
}

// The fixed-layout reading answers exactly as the grammar does on every text
// laid out as an IMF-fixdate, and gives nothing for any other text. The texts:
// the cases above, formatted dates, and a date with each byte replaced in turn.
TEST(HttpDate, LayoutReadingAgreesWithTheGrammar) {
  std::vector<std::string> texts = {"Sun, 06 Nov 1994 08:49:37 GMT",  "Sunday, 06-Nov-94 08:49:37 GMT",
                                    "Sun Nov  6 08:49:37 1994",       "Fri, 31 Dec 9999 23:59:60 GMT",
                                    "Thu, 29 Feb 1900 00:00:00 GMT",  "Tue, 29 Feb 2000 00:00:00 GMT",
                                    "Sun, 06 Nov 1994 08:49:37 GMTX", ""};
  // Each step is 365 days plus 7:01:01, so the time of day shifts along with the date. This gives
  // about ten thousand dates, spread from year 0 to 9999.
  for (int64_t t = kMinHttpDate; t < kMaxHttpDate; t += 86400 * 365 + 3600 * 7 + 61)
    texts.push_back(formatHttpDate(t));
  const std::string base = "Wed, 31 Dec 2025 23:59:59 GMT";
  for (size_t i = 0; i < base.size(); ++i) {
    for (char c : std::string_view("0129:, GMTWedDecJanxX\0\xFF")) {
      std::string mutated = base;
      // Some replacements still leave a valid date: a 2 in place of the first digit of 31 gives 21
      // Dec, while a 9 gives day 91. Both readings must therefore agree on what they accept as
      // well as on what they refuse.
      mutated[i] = c;
      texts.push_back(mutated);
    }
  }
  size_t laidOut = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto byLayout = parseImfFixdateLayout(text);
    const auto byGrammar = parseHttpDateByGrammar(text);
    const bool imfShaped = text.size() == kHttpDateLength && text[3] == ',';
    if (byLayout) ++laidOut;
    // The grammar also reads the other two date forms, but the layout reading must give nothing
    // for them, so its answer is compared with the grammar's only for texts of the right length
    // with a comma fourth.
    EXPECT_EQ(byLayout, imfShaped ? byGrammar : std::nullopt);
    EXPECT_EQ(parseHttpDate(text), byGrammar);
  }
  // Guards against a layout reading that refuses everything: the formatted dates far outnumber the
  // other texts, so more than half must be read this way.
  EXPECT_GT(laidOut, texts.size() / 2);
}

// The per-thread formatted text follows every change of second, back and forth.
TEST(HttpDate, TextForASecondFollowsChanges) {
  // The repeated second exercises reuse of the kept text, and the return to it after 0 shows that
  // a kept text is not mistaken for another second's.
  for (int64_t t :
       {int64_t{784111777}, int64_t{784111777}, int64_t{0}, int64_t{784111777}, kMaxHttpDate, kMinHttpDate}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(httpDateText(t), formatHttpDate(t));
  }
}

// A text stays valid through one more call for another second, and two seconds
// asked for in turn (the current date, a file's date) both keep their texts.
TEST(HttpDate, TextStaysValidThroughTheNextCall) {
  const int64_t a = 784111777;
  const int64_t b = 0;
  std::string_view first = httpDateText(a);
  std::string_view second = httpDateText(b);
  EXPECT_EQ(first, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(second, "Thu, 01 Jan 1970 00:00:00 GMT");
  for (int round = 0; round < 3; ++round) {
    // Comparing addresses rather than characters shows that alternating between two seconds keeps
    // returning the same storage, so neither text displaces the other.
    EXPECT_EQ(httpDateText(a).data(), first.data());
    EXPECT_EQ(httpDateText(b).data(), second.data());
  }
  // A third second needs room, and b was asked for last, so b's text must survive. The view of a
  // is not looked at again, since its storage may now hold the new date.
  httpDateText(kMaxHttpDate);
  EXPECT_EQ(second, "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, CurrentDateIsTheClocksSecond) {
  // Reading the clock on both sides allows for the second turning while the date is being made.
  const int64_t before = static_cast<int64_t>(time(nullptr));
  const std::optional<int64_t> now = parseHttpDate(currentHttpDate());
  const int64_t after = static_cast<int64_t>(time(nullptr));
  ASSERT_TRUE(now.has_value());
  // The coarse clock may lag the fine one by a tick.
  EXPECT_GE(*now, before - 1);
  EXPECT_LE(*now, after);
}

TEST(HttpDate, FormattedDatesParseBack) {
  // Besides both limits, these include a second before midnight ahead of the epoch (-86401), the
  // leap day 29 Feb 1972 (68169600) and the first second of the last day of 9999 (253402214400).
  for (int64_t t : {kMinHttpDate, int64_t{-86401}, int64_t{0}, int64_t{68169600}, int64_t{1700000000},
                    int64_t{253402214400}, kMaxHttpDate}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t);
  }
}

}  // namespace
}  // namespace pb::http
