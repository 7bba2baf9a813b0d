/*
 * Runs parseFlatObject over a table of accepted and a table of refused inputs, then feeds it the
 * output of encodeTextObject and appendJsonString, so that writers and reader are held to the same
 * format. Parsed members are looked up through textMember and intMember, whose handling of a wrong
 * kind is checked on its own. Table rows share nothing with each other, and SCOPED_TRACE puts the
 * row's name into a failure message.
 */
#include <gtest/gtest.h>
#include <pagebridge/flat_json.h>

#include "exchange/json_writer.h"

namespace pb::kit {
namespace {

// The first field tells a text from an integer. The field that does not apply is filled with 0
// here and with an empty text in integer(), which gives every expected value one fixed form to
// compare with.
FlatValue text(std::string t) {
  return FlatValue{true, std::move(t), 0};
}
FlatValue integer(int64_t n) {
  return FlatValue{false, "", n};
}

TEST(FlatJson, AcceptsFlatObjectsOfTextsAndIntegers) {
  struct Case {
    std::string name;
    std::string input;
    FlatObject want;
  };
  // Raw literals hand their backslashes to the parser, while ordinary ones hold the bytes
  // themselves. The surrogate pair works out as 0xd83c - 0xd800 = 0x3c and 0xdfb9 - 0xdc00 =
  // 0x3b9, so 0x10000 + (0x3c << 10) + 0x3b9 = 0x1f3b9, which is F0 9F 8E B9 in UTF-8. The NUL row
  // gives its length, 3, because a plain literal would end at the zero byte. INT64_MIN has to
  // parse although its digits without the sign do not fit an int64_t.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"spaces everywhere",
       " \t\r\n{ \"a\" : \"b\" , \"n\" : -12 }\n ",
       {{"a", text("b")}, {"n", integer(-12)}}},
      {"request file",
       R"({"action":"set-gain","id":"1700000000000000000-000001","value":"-3.5"})",
       {{"action", text("set-gain")}, {"id", text("1700000000000000000-000001")}, {"value", text("-3.5")}}},
      {"escapes", R"({"k":"\"\\\/\b\f\n\r\t"})", {{"k", text("\"\\/\b\f\n\r\t")}}},
      {"helper's html escapes", R"({"k":"\u003c\u003E\u0026"})", {{"k", text("<>&")}}},
      {"NUL escape", R"({"k":"a\u0000b"})", {{"k", text(std::string("a\0b", 3))}}},
      {"surrogate pair", R"({"k":"\ud83c\udfb9"})", {{"k", text("\xF0\x9F\x8E\xB9")}}},
      {"raw UTF-8",
       "{\"k\":\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\"}",
       {{"k", text("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC")}}},
      {"zero and minus zero", R"({"a":0,"b":-0})", {{"a", integer(0)}, {"b", integer(0)}}},
      {"int64 limits",
       R"({"max":9223372036854775807,"min":-9223372036854775808})",
       {{"max", integer(INT64_MAX)}, {"min", integer(INT64_MIN)}}},
      {"empty key and value", R"({"":""})", {{"", text("")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FlatObject> got = parseFlatObject(c.input);
    // Must come before value() is read. A failed ASSERT leaves the whole test, so rows after the
    // failing one are not run.
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value(), c.want);
  }
}

TEST(FlatJson, RefusesEverythingElseAndSaysWhere) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // Offsets count bytes from 0 and mostly name the start of the faulty piece, not the byte where
  // parsing gave up. In {"a":1.5} the number starts at 5, so 5 is reported and not the point at 6.
  // An unterminated string is reported at its opening quote, a duplicate member at the opening
  // quote of the second key (10), and a high surrogate without its partner at the backslash of the
  // first escape. A raw control byte is reported at its own place: the newline after x is byte 7.
  const Case cases[] = {
      {"empty", "", "offset 0: expected '{'"},
      {"half written", R"({"id":"17)", "offset 6: unterminated string"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "offset 0: expected '{'"},
      {"array", "[]", "offset 0: expected '{'"},
      {"after the object", "{} {}", "offset 3: text after the object"},
      {"trailing comma", R"({"a":1,})", "offset 7: expected a string"},
      {"missing colon", R"({"a" 1})", "offset 5: expected ':'"},
      {"missing comma", R"({"a":1 "b":2})", "offset 7: expected ',' or '}'"},
      {"unquoted key", "{a:1}", "offset 1: expected a string"},
      {"nested object", R"({"a":{}})", "offset 5: expected a text or an integer"},
      {"true", R"({"a":true})", "offset 5: expected a text or an integer"},
      {"null", R"({"a":null})", "offset 5: expected a text or an integer"},
      {"fraction", R"({"a":1.5})", "offset 5: number is not an integer"},
      {"exponent", R"({"a":1e3})", "offset 5: number is not an integer"},
      {"plus sign", R"({"a":+1})", "offset 5: expected a text or an integer"},
      {"leading zero", R"({"a":007})", "offset 5: leading zero"},
      {"too big", R"({"a":9223372036854775808})", "offset 5: integer out of range"},
      {"lone minus", R"({"a":-})", "offset 5: expected a text or an integer"},
      {"duplicate key", R"({"id":"a","id":"b"})", "offset 10: duplicate member"},
      {"raw newline", "{\"a\":\"x\ny\"}", "offset 7: control byte in string"},
      {"bad escape", R"({"a":"\x"})", "offset 6: bad escape"},
      {"short \\u", R"({"a":"\u12"})", "offset 6: bad \\u escape"},
      {"lone high surrogate", R"({"a":"\ud800x"})", "offset 6: lone high surrogate"},
      {"high then non-low", R"({"a":"\ud800\u0041"})", "offset 6: lone high surrogate"},
      {"lone low surrogate", R"({"a":"\udc00"})", "offset 6: lone low surrogate"},
      {"invalid UTF-8", "{\"a\":\"\xFF\"}", "offset 6: invalid UTF-8 in string"},
      {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}", "offset 6: invalid UTF-8 in string"},
      {"unclosed object", R"({"a":1)", "offset 6: expected ',' or '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FlatObject> got = parseFlatObject(c.input);
    ASSERT_FALSE(got.ok());
    // The full text is compared, so changing the wording or the offset of a parser error means
    // changing this table too.
    EXPECT_EQ(got.error().message, c.want);
  }
}

// Whatever bytes the page put in a query, the helper's encoding of them parses,
// and valid UTF-8 comes back unchanged.
TEST(FlatJson, ReadsWhatTheHelperWrites) {
  // The controls value ends in a NUL and therefore needs its length, 5. The separators are U+2028
  // and U+2029, which JSON allows unescaped but older JavaScript string literals do not.
  const std::map<std::string, std::string> members = {
      {"action", "set-gain"},
      {"html", "<script>&amp;</script>"},
      {"controls", std::string("\x01\x1F\x7F\t\0", 5)},
      {"separators", "\xE2\x80\xA8\xE2\x80\xA9"},
      {"quote \" key", "back\\slash/solidus"},
      {"emoji", "\xF0\x9F\x8E\xB9"},
  };
  Result<FlatObject> got = parseFlatObject(encodeTextObject(members));
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The loop below looks up only the expected members; comparing the sizes first catches an extra
  // one.
  ASSERT_EQ(got.value().size(), members.size());
  for (const auto& [key, value] : members) {
    SCOPED_TRACE(key);
    EXPECT_EQ(textMember(got.value(), key), value);
  }

  // 0xFF and 0xC0 can't be kept in valid UTF-8. Each bad byte turns into its own U+FFFD (EF BF
  // BD), so two bad bytes give two replacements and not one for the run.
  Result<FlatObject> invalid = parseFlatObject(encodeTextObject({{"v", "a\xFF\xC0z"}}));
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ(textMember(invalid.value(), "v"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(FlatJson, MemberAccessorsCheckTheKind) {
  // The integer 5 and the text "5" are never converted into each other. A wrong kind gives nullopt
  // just as a missing member does, so a caller can't tell the two apart from the result.
  Result<FlatObject> got = parseFlatObject(R"({"n":5,"t":"5"})");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(intMember(got.value(), "n"), 5);
  EXPECT_EQ(intMember(got.value(), "t"), std::nullopt);
  EXPECT_EQ(textMember(got.value(), "t"), "5");
  EXPECT_EQ(textMember(got.value(), "n"), std::nullopt);
  EXPECT_EQ(textMember(got.value(), "missing"), std::nullopt);
}

}  // namespace
}  // namespace pb::kit

namespace pb::kit {
namespace {

// What a plugin writes into its state reads back unchanged where it was valid
// UTF-8, and is always valid JSON that cannot close a <script> in a page.
TEST(AppendJsonString, EscapesWhatJsonAndPagesNeed) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
    std::string readBack;  // what the parser returns
  };
  // The readBack column differs from the input in the last row only: 0xFF is never valid, and 0xC3
  // opens a two-byte sequence that the end of the text cuts off, so both come back as U+FFFD.
  const Case cases[] = {
      {"plain", "gain", R"("gain")", "gain"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"(a"b\c)"},
      {"controls", std::string("\n\r\t\x01\0", 5), R"("\n\r\t\u0001\u0000")", std::string("\n\r\t\x01\0", 5)},
      {"backspace and form feed", "\b\f", R"("\b\f")", "\b\f"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")",
       "\xE2\x80\xA8\xE2\x80\xA9"},
      {"markup", "</script>&", R"("\u003c/script\u003e\u0026")", "</script>&"},
      {"UTF-8 kept", "gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\"", "gr\xC3\xBC\xC3\x9F"},
      {"invalid bytes", "a\xFF\xC3", R"("a\ufffd\ufffd")", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each row starts empty and the comparison covers the
    // complete literal, quotes included.
    std::string out;
    appendJsonString(out, c.input);
    EXPECT_EQ(out, c.want);
    // The literal brings its own quotes, so putting it after the key is enough: "gain" becomes
    // {"k":"gain"}.
    Result<FlatObject> parsed = parseFlatObject("{\"k\":" + out + "}");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(textMember(parsed.value(), "k"), c.readBack);
  }
}

}  // namespace
}  // namespace pb::kit
