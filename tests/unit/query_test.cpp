/*
 * Runs the query decoder over a table of strings with the ordered pairs expected, then over text
 * made by the encoder. A raw semicolon or a bad escape costs the pair it stands in and leaves the
 * neighbours, while an empty pair between separators is skipped. The round trip ties the two
 * functions together.
 */
#include "front/query.h"

#include <gtest/gtest.h>

namespace pb {
namespace {

using Pairs = std::vector<QueryPair>;

// Splitting comes before unescaping: in %26=%3D&k=%26 the raw separators cut first, so the pairs
// are & with = and k with &. The s suffix keeps the NUL in one expected value, where a plain
// literal would end.
TEST(DecodeQuery, FollowsThePairRules) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string query;
    Pairs want;
  } cases[] = {
      {"empty", "", {}},
      {"one pair", "type=click", {{"type", "click"}}},
      {"repeated keys keep order", "a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"no equals gives empty value", "flag&a=", {{"flag", ""}, {"a", ""}}},
      {"split at the first equals", "a==b=c", {{"a", "=b=c"}}},
      {"empty key kept", "=v&=", {{"", "v"}, {"", ""}}},
      {"empty pairs skipped", "&&a=1&&", {{"a", "1"}}},
      {"raw semicolon drops the pair", "a=1;b=2&c=3&d;", {{"c", "3"}}},
      {"escaped semicolon is fine", "a=%3B&%3b=b", {{"a", ";"}, {";", "b"}}},
      {"escaped separators stay inside", "%26=%3D&k=%26", {{"&", "="}, {"k", "&"}}},
      {"plus is a space, escaped plus is not", "a+b=c+%2B", {{"a b", "c +"}}},
      {"hex of either case", "%4a%4A=%e9%E9", {{"JJ", "\xe9\xe9"}}},
      {"any byte incl. NUL", "k=%00%ff%C3%A9%0A", {{"k", "\0\xff\xc3\xa9\n"s}}},
      {"raw bytes kept", "k=\x01\xfe<>", {{"k", "\x01\xfe<>"}}},
      {"number sign stays", "k=1#frag&j=2", {{"k", "1#frag"}, {"j", "2"}}},
      {"keys compared with case", "Type=a&type=b", {{"Type", "a"}, {"type", "b"}}},
      {"non-hex escape drops the pair", "a=1&b=%G0&c=3", {{"a", "1"}, {"c", "3"}}},
      {"bad escape in the key drops the pair", "a%=1&b=2", {{"b", "2"}}},
      {"one-digit escape at the pair's end", "a=%4&b=1", {{"b", "1"}}},
      {"lone percent at the end", "b=1&a=%", {{"b", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeQuery(c.query), c.want);
  }
}

TEST(DecodeQuery, DecodesWhatEncodeQueryWrote) {
  std::string everyByte;
  for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
  const Pairs pairs = {{"", ""}, {everyByte, everyByte}, {"a b&c=d;e", "%+#"}, {"k", ""}, {"k", "v"}};
  const std::string text = encodeQuery(pairs);
  // A raw semicolon would make the decoder drop the pair, and a raw plus would come back as a
  // space.
  EXPECT_EQ(text.find_first_of(";+ #"), std::string::npos) << text;
  EXPECT_EQ(decodeQuery(text), pairs);
}

}  // namespace
}  // namespace pb
