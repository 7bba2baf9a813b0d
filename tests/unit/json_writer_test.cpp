#include "exchange/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pb {
namespace {

// Starts from an empty buffer, so the result is the bare string with its quotation marks.
std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonString, EveryControlByte) {
  // The index is the byte value. Five of the bytes have short forms; the others take four hex
  // digits in lower case.
  const char* const want[32] = {
      R"(\u0000)", R"(\u0001)", R"(\u0002)", R"(\u0003)", R"(\u0004)", R"(\u0005)", R"(\u0006)", R"(\u0007)",
      R"(\b)",     R"(\t)",     R"(\n)",     R"(\u000b)", R"(\f)",     R"(\r)",     R"(\u000e)", R"(\u000f)",
      R"(\u0010)", R"(\u0011)", R"(\u0012)", R"(\u0013)", R"(\u0014)", R"(\u0015)", R"(\u0016)", R"(\u0017)",
      R"(\u0018)", R"(\u0019)", R"(\u001a)", R"(\u001b)", R"(\u001c)", R"(\u001d)", R"(\u001e)", R"(\u001f)",
  };
  for (int c = 0; c < 32; ++c) {
    SCOPED_TRACE(c);
    // The constructor with a count is needed for c = 0, which a C string would take as its end.
    EXPECT_EQ(jsonString(std::string(1, static_cast<char>(c))), std::string("\"") + want[c] + "\"");
  }
}

TEST(JsonString, Escapes) {
  // Replacements are counted per byte, not per broken sequence: e2 82 before z gives two. Reading
  // resumes at the very next byte, so e2 c3 a9 gives one replacement and then an intact é.
  const std::string fffd = R"(\ufffd)";
  // Angle brackets and the ampersand come out as numbers, so a value can't end a script element it
  // is placed in. U+2028 and U+2029 are e2 80 a8 and e2 80 a9; the rows with a7 and aa show that
  // their neighbours are left alone.
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // between the quotation marks
  } cases[] = {
      {"empty", "", ""},
      {"plain", "abc XYZ 0-9", "abc XYZ 0-9"},
      {"quotation mark and backslash", "a\"b\\c", R"(a\"b\\c)"},
      {"solidus and DEL unchanged", "a/b\x7f", "a/b\x7f"},
      {"html characters", "<script>&amp;</script>", R"(\u003cscript\u003e\u0026amp;\u003c/script\u003e)"},
      {"line separator", "a\xe2\x80\xa8", R"(a\u2028)"},
      {"paragraph separator", "\xe2\x80\xa9z", R"(\u2029z)"},
      {"neighbours of the separators kept", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      // Valid sequences at the edges of each length are kept.
      {"U+0080", "\xc2\x80", "\xc2\x80"},
      {"U+07FF", "\xdf\xbf", "\xdf\xbf"},
      {"U+0800", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"U+D7FF", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"U+E000", "\xee\x80\x80", "\xee\x80\x80"},
      {"U+FFFF", "\xef\xbf\xbf", "\xef\xbf\xbf"},
      {"U+10000", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      // Invalid bytes: one replacement each.
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"overlong two bytes", "\xc0\xaf", fffd + fffd},
      {"overlong two bytes C1", "\xc1\xbf", fffd + fffd},
      {"overlong three bytes", "\xe0\x80\xaf", fffd + fffd + fffd},
      {"overlong four bytes", "\xf0\x80\x80\xaf", fffd + fffd + fffd + fffd},
      {"encoded high surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"encoded low surrogate", "\xed\xbf\xbf", fffd + fffd + fffd},
      {"above U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"truncated two-byte at the end", "a\xc3", "a" + fffd},
      {"truncated three-byte before ASCII", "\xe2\x82z", fffd + fffd + "z"},
      {"truncated four-byte at the end", "\xf0\x9f\x98", fffd + fffd + fffd},
      {"truncated then valid", "\xe2\xc3\xa9", fffd + "\xc3\xa9"},
      {"F5", "\xf5\x80\x80\x80", fffd + fffd + fffd + fffd},
      {"F8 five-byte form", "\xf8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
      {"FE FF", "\xfe\xff", fffd + fffd},
      {"replacement character itself kept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.in), "\"" + c.want + "\"");
  }
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "x:";
  appendJsonString(out, "<");
  EXPECT_EQ(out, R"(x:"\u003c")");
}

TEST(JsonObject, TextMembersSortedByUnsignedKeyBytes) {
  EXPECT_EQ(encodeTextObject({}), "{}");
  // Keys compare as unsigned bytes: é starts with c3 (195) and follows z (122), whereas a signed
  // char would make it -61 and put it before B. A key that is the start of another comes first: a,
  // then ab, then b.
  EXPECT_EQ(encodeTextObject(
                {{"b", "2"}, {"a", "1"}, {"ab", "3"}, {"B", "4"}, {"", "5"}, {"\xc3\xa9", "6"}, {"z", "7"}}),
            R"({"":"5","B":"4","a":"1","ab":"3","b":"2","z":"7","é":"6"})");
  // Keys get the same escaping and replacement as values.
  EXPECT_EQ(encodeTextObject({{"<k>", "a\nb"}, {"\xff", "\xff"}}),
            R"({"\u003ck\u003e":"a\nb","\ufffd":"\ufffd"})");
}

TEST(JsonObject, IntegerMembers) {
  EXPECT_EQ(encodeIntObject({}), "{}");
  EXPECT_EQ(encodeIntObject({{"pid", 4242}, {"port", 9423}}), R"({"pid":4242,"port":9423})");
  EXPECT_EQ(encodeIntObject({{"pid", 7}, {"count", 1}}), R"({"count":1,"pid":7})");
  // Both ends of int64_t must print. Negating INT64_MIN to get at its digits would overflow.
  EXPECT_EQ(encodeIntObject({{"b", -5}, {"a", 0}, {"B", INT64_MIN}, {"c", INT64_MAX}}),
            R"({"B":-9223372036854775808,"a":0,"b":-5,"c":9223372036854775807})");
}

}  // namespace
}  // namespace pb
