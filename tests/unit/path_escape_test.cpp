/*
 * Checks the decoding of percent-escaped paths against a table, then compares the shortcut
 * predicates with the plain way of building the escape and comparing strings. The second test runs
 * over generated paths, pairing each with right and wrong escaped forms, so the shortcuts must
 * both accept and reject.
 */
#include "front/http/path_escape.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "front/http/request.h"
#include "unit/clean_path_model.h"

namespace pb::http {
namespace {

TEST(PathEscape, UnescapesOrRefuses) {
  struct Case {
    const char* name;
    std::string escaped;
    bool ok;
    std::string want;
  } cases[] = {
      {"plain", "/a/b.png", true, "/a/b.png"},
      {"both cases of hex", "/%41%62%2f%2F", true, "/Ab//"},
      {"escape at the end", "/x%20", true, "/x "},
      {"adjacent escapes", "%E2%82%AC", true, "\xE2\x82\xAC"},
      {"NUL", "/a%00b", true, std::string("/a\0b", 4)},
      {"percent alone at the end", "/a%", false, ""},
      {"one digit at the end", "/a%4", false, ""},
      {"not hex", "/a%4g", false, ""},
      {"empty", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text left in the buffer shows that a successful decode replaces it, even with the empty
    // result of an empty input.
    std::string out = "left over";
    EXPECT_EQ(unescapePath(c.escaped, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
}

// The checks that avoid building escapePath(path) agree with building it, for
// every short path over bytes that are kept, escaped, and escape-like, and for
// escaped forms that are canonical, lower-case, or left unescaped.
TEST(PathEscape, ChecksAgreeWithBuildingTheEscape) {
  size_t canonicalSeen = 0;
  for (const std::string& path : pb::testing::allTexts("a/% [\xC3", 4)) {
    const std::string canonical = escapePath(path);
    std::string lower = canonical;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& escaped : {canonical, lower, path, canonical + "a", std::string("/") + path}) {
      SCOPED_TRACE("path \"" + path + "\" escaped \"" + escaped + "\"");
      std::string decoded;
      const bool decodes = unescapePath(escaped, decoded) && decoded == path;
      EXPECT_EQ(isCanonicalEscape(escaped, path), escaped == canonical);
      if (escaped == canonical) ++canonicalSeen;
      // keptRawPath is compared only where the escaped form decodes to the path, which canonical +
      // "a" and "/" + path do not.
      if (decodes) {
        const bool keep = escaped != canonical && isValidEscapedPath(escaped);
        EXPECT_EQ(keptRawPath(escaped, path), keep ? escaped : "");
      }
    }
    EXPECT_EQ(escapesToItself(path), canonical == path) << path;
  }
  // Fails if the loops never reached a canonical form and so proved nothing about accepting one.
  EXPECT_GT(canonicalSeen, 0u);
}

}  // namespace
}  // namespace pb::http
