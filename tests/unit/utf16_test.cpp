/*
 * Checks the conversions between UTF-8 and UTF-16 with tables of cases. Valid text must come out
 * right in both directions. The two differ on bad input: utf16FromUtf8 gives no value at all,
 * while utf8FromUtf16 puts in replacement characters and goes on.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/utf16.h>

#include <string>

namespace pb {
namespace {

TEST(Utf16, RoundTripsEveryLengthOfSequence) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"empty", "", u""},
      {"ASCII", "state.json", u"state.json"},
      {"two bytes", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"three bytes", "\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"last before the surrogates and first after", "\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},
      {"NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::u16string> wide = utf16FromUtf8(c.utf8);
    ASSERT_TRUE(wide.has_value());
    EXPECT_EQ(*wide, c.utf16);
    EXPECT_EQ(utf8FromUtf16(c.utf16), c.utf8);
  }
}

// A name that is not UTF-8 is refused whole, never passed on changed.
TEST(Utf16, RefusesWhatIsNotUtf8) {
  // In order: a lone continuation byte, a sequence cut short, an overlong "/", an encoded
  // surrogate, a value above U+10FFFF, and a bad byte after good text.
  for (const char* bad : {"\x80", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xFF"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(utf16FromUtf8(bad).has_value());
  }
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {u"a\xD800", "a\xEF\xBF\xBD"},
      {u"\xDC00z", "\xEF\xBF\xBDz"},
      {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // in the wrong order, no pair
      {u"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  // In the last case the first \xD800 stands alone and becomes U+FFFD, while the second pairs with
  // \xDC00 into U+10000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(utf8FromUtf16(c.utf16), c.utf8);
  }
}

}  // namespace
}  // namespace pb
