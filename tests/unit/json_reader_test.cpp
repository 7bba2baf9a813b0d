/*
 * Runs the JSON reader over tables of texts. readJsonTopLevel must check a whole text against the
 * grammar while it reports just the outermost value: its kind and, for an object, its members as
 * raw source text. unescapeJsonString is a separate step that turns such raw text into UTF-8. This
 * split explains the tables: bad UTF-8 and lone surrogates pass the first function and become
 * U+FFFD in the second.
 */
#include "exchange/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pb {
namespace {

using K = JsonKind;

TEST(ReadJsonTopLevel, AcceptsExactlyTheGrammar) {
  // The text is a std::string because one case ends in a NUL byte, which a plain C string would
  // drop. The kind given for a refused text is a filler that the loop doesn't compare.
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    JsonKind kind;
  } cases[] = {
      {"empty object", "{}", true, K::Object},
      {"white space around", " \t\r\n{ \"a\" : 1 }\n", true, K::Object},
      {"null", "null", true, K::Null},
      {"true", "true", true, K::True},
      {"false", " false ", true, K::False},
      {"string", "\"x\"", true, K::String},
      {"array", "[1, [], {}, \"a\", null]", true, K::Array},
      {"zero", "0", true, K::Number},
      {"minus zero", "-0", true, K::Number},
      {"fraction and exponent", "-12.5e+3", true, K::Number},
      {"exponent without sign", "1E9", true, K::Number},
      {"every escape", R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", true, K::String},
      {"lone surrogate escape", R"("\ud800")", true, K::String},
      {"invalid UTF-8 inside a string", "{\"a\":\"\xff\xfe\xc0\x80\"}", true, K::Object},
      {"DEL inside a string", "\"\x7f\"", true, K::String},
      {"nested", R"({"a":{"b":[1,{"c":null}]},"d":[]})", true, K::Object},

      {"empty text", "", false, K::Null},
      {"only white space", " \n", false, K::Null},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, K::Null},
      {"form feed is no white space", "\f{}", false, K::Null},
      {"vertical tab is no white space", "{}\v", false, K::Null},
      {"no-break space is no white space", "{}\xC2\xA0", false, K::Null},
      {"trailing text", "{} x", false, K::Null},
      {"two values", "{}{}", false, K::Null},
      {"trailing NUL", std::string("{}\0", 3), false, K::Null},
      {"half written", "{\"ts_ms\":17", false, K::Null},
      {"unterminated string", "{\"ts_ms", false, K::Null},
      {"leading plus", "+1", false, K::Null},
      {"leading zero", "01", false, K::Null},
      {"minus leading zero", "-01", false, K::Null},
      {"lone minus", "-", false, K::Null},
      {"point without digits", "1.", false, K::Null},
      {"point first", ".5", false, K::Null},
      {"exponent without digits", "1e+", false, K::Null},
      {"hex number", "0x10", false, K::Null},
      {"infinity", "Infinity", false, K::Null},
      {"capital literal", "Null", false, K::Null},
      {"cut literal", "tru", false, K::Null},
      {"literal with a tail", "nulls", false, K::Null},
      {"single quotes", "{'a':1}", false, K::Null},
      {"bare key", "{a:1}", false, K::Null},
      {"trailing comma in object", "{\"a\":1,}", false, K::Null},
      {"trailing comma in array", "[1,]", false, K::Null},
      {"missing colon", "{\"a\" 1}", false, K::Null},
      {"missing value", "{\"a\":}", false, K::Null},
      {"missing comma", "{\"a\":1 \"b\":2}", false, K::Null},
      {"mismatched closer", "{\"a\":[1}", false, K::Null},
      {"extra closer", "{}}", false, K::Null},
      {"control byte in string", "\"a\tb\"", false, K::Null},
      {"raw newline in string", "\"a\nb\"", false, K::Null},
      {"unknown escape", R"("\x41")", false, K::Null},
      {"short unicode escape", R"("\u12")", false, K::Null},
      {"non-hex unicode escape", R"("\u12g4")", false, K::Null},
      {"comment", "{} // x", false, K::Null},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<JsonTopLevel> r = readJsonTopLevel(c.text);
    // The condition in the message is needed: when a text is accepted against expectation, there
    // is no error to read. ASSERT ends the whole test, so later cases don't run after a mismatch.
    ASSERT_EQ(r.ok(), c.valid) << (r.ok() ? "" : r.error().message);
    if (c.valid) {
      EXPECT_EQ(r.value().kind, c.kind);
    } else {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(ReadJsonTopLevel, ListsTopLevelMembersInOrder) {
  Result<JsonTopLevel> r = readJsonTopLevel(
      R"({ "a\u0042" : {"x":[1,{"y":2}]} , "n":null,"s":"t\"}","arr":[[],{}] ,"a":-1.5e3,"o":{}})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  struct Want {
    std::string_view rawName;
    std::string_view value;
    JsonKind kind;
  } want[] = {
      {"a\\u0042", R"({"x":[1,{"y":2}]})", K::Object},
      {"n", "null", K::Null},
      {"s", R"("t\"}")", K::String},
      {"arr", "[[],{}]", K::Array},
      {"a", "-1.5e3", K::Number},
      {"o", "{}", K::Object},
  };
  const auto& got = r.value().members;
  // The loop indexes both lists with the same i, so their sizes have to agree first.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].rawName, want[i].rawName);
    EXPECT_EQ(got[i].value, want[i].value);
    EXPECT_EQ(got[i].kind, want[i].kind);
  }
}

TEST(ReadJsonTopLevel, ListsNoMembersForOtherValues) {
  // The object inside the array must not show up: members belong to the outermost value alone.
  for (const char* text : {"[{\"a\":1}]", "{}", "null"}) {
    SCOPED_TRACE(text);
    Result<JsonTopLevel> r = readJsonTopLevel(text);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().members.empty());
  }
}

TEST(ReadJsonTopLevel, DeepNestingNeedsNoCallStack) {
  const size_t depth = 1000000;
  // A reader that calls itself for each level would run out of stack at a million open brackets.
  // The member's value is the brackets alone, so its size is 2 * 1000000 bytes.
  std::string deep = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  Result<JsonTopLevel> r = readJsonTopLevel(deep);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().members.size(), 1u);
  EXPECT_EQ(r.value().members[0].value.size(), 2 * depth);
  // One closing bracket short: the missing closer must still be noticed at this depth.
  EXPECT_FALSE(readJsonTopLevel(std::string(depth, '[') + std::string(depth - 1, ']')).ok());
}

TEST(UnescapeJsonString, DecodesEscapesAndReplacesInvalidText) {
  struct Case {
    const char* name;
    std::string raw;
    // One expected text is split into two literals, since \xBD followed directly by A would be
    // read as a single longer escape.
    std::string want;
  } cases[] = {
      {"plain", "ts_ms", "ts_ms"},
      {"short escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"ASCII by number", R"(ts\u005Fms)", "ts_ms"},
      {"two-byte character", R"(\u017f)", "\xC5\xBF"},
      {"three-byte character", R"(\u212A)", "\xE2\x84\xAA"},
      {"NUL", R"(a\u0000b)", std::string("a\0b", 3)},
      {"surrogate pair", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"(\uD83Dx)", "\xEF\xBF\xBDx"},
      {"high surrogate then non-surrogate", R"(\uD83D\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {"lone low surrogate", R"(\uDE00)", "\xEF\xBF\xBD"},
      {"valid UTF-8 kept", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      {"each invalid byte replaced", "a\xFF\xC0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"encoded surrogate replaced", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unescapeJsonString(c.raw), c.want);
  }
}

}  // namespace
}  // namespace pb
