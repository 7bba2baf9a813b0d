/*
 * Checks the Headers container and the two functions that bring a field name into canonical case.
 * One Headers object runs through the scripts, and after each the visible fields are compared as
 * one string, then again after copying and moving, by construction and by assignment. The order of
 * the cases matters, because each starts on storage the earlier ones left behind.
 */
#include "front/http/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pb::http {
namespace {

// Puts names, values and order into one string, so a single comparison also finds an extra,
// missing or displaced field.
std::string listOf(const Headers& h) {
  std::string s;
  for (const auto& f : h.fields()) s += "[" + f.name + ": " + f.value + "]";
  return s;
}

// One Headers object is put through every script in turn, cleared in between, as
// a connection's storage is: what was there before must never show through.
TEST(Headers, ReusedStorageBehavesAsNew) {
  struct Op {
    char kind;  // a: add, s: set, r: remove
    const char* name;
    const char* value;
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
    const char* want;
    const char* wantGetB;  // get("B"), or nullptr for none
  };
  // In the set case, B: x, C: y, B: z become C: y followed by the new B, so the place of the first
  // B is not reused. Removing A from A, B, A, C leaves B, C.
  const std::vector<Case> cases = {
      {"adds keep order", {{'a', "A", "1"}, {'a', "B", "2"}, {'a', "A", "3"}}, "[A: 1][B: 2][A: 3]", "2"},
      {"remove drops every field of the name and keeps the rest in order",
       {{'a', "A", "1"}, {'a', "B", "2"}, {'a', "A", "3"}, {'a', "C", "4"}, {'r', "A", ""}},
       "[B: 2][C: 4]",
       "2"},
      {"set replaces all of the name with one field at the end",
       {{'a', "B", "x"},
        {'a', "C", "y"},
        {'a', "B", "z"},
        {'s', "B", "long value past the short-string size"}},
       "[C: y][B: long value past the short-string size]",
       "long value past the short-string size"},
      {"spare fields after a remove are not visible", {{'a', "Z", "1"}, {'r', "Z", ""}}, "", nullptr},
      {"a short value in a slot that held a long one", {{'a', "B", "v"}}, "[B: v]", "v"},
      {"more fields than the first reservation",
       {{'a', "F1", "1"},
        {'a', "F2", "2"},
        {'a', "F3", "3"},
        {'a', "F4", "4"},
        {'a', "F5", "5"},
        {'a', "F6", "6"},
        {'a', "F7", "7"},
        {'a', "F8", "8"},
        {'a', "B", "9"},
        {'r', "F4", ""}},
       "[F1: 1][F2: 2][F3: 3][F5: 5][F6: 6][F7: 7][F8: 8][B: 9]",
       "9"},
      {"empty after clear", {}, "", nullptr},
  };
  Headers h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.clear();
    for (const Op& op : c.ops) {
      if (op.kind == 'a') h.add(op.name, op.value);
      if (op.kind == 's') h.set(op.name, op.value);
      if (op.kind == 'r') h.remove(op.name);
    }
    EXPECT_EQ(listOf(h), c.want);
    auto b = h.get("B");
    ASSERT_EQ(b.has_value(), c.wantGetB != nullptr);
    if (b) {
      EXPECT_EQ(*b, c.wantGetB);
    }
    // A copy holds the same fields and none of the spare ones.
    Headers copy;
    // The target already holds a field, so the assignment has to replace its contents; a merge
    // would show [Old: stale].
    copy.add("Old", "stale");
    copy = h;
    EXPECT_EQ(listOf(copy), c.want);
    EXPECT_EQ(listOf(Headers(h)), c.want);
    Headers moved(std::move(copy));
    EXPECT_EQ(listOf(moved), c.want);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    // Assigning to the moved-from object shows that it can take new contents.
    copy = std::move(moved);
    EXPECT_EQ(listOf(copy), c.want);
  }
}

TEST(Headers, CanonicalNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Each part between hyphens gets a capital first letter and small letters after it, so x-a-b
  // gives X-A-B. A space cannot occur in a header name, and "bad name" comes back unchanged.
  for (const Case& c : std::vector<Case>{{"content-type", "Content-Type"},
                                         {"CONTENT-LENGTH", "Content-Length"},
                                         {"x-a-b", "X-A-B"},
                                         {"if-modified-since", "If-Modified-Since"},
                                         {"bad name", "bad name"},
                                         {"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalHeaderName(c.in), c.want);
    std::string inPlace = c.in;
    // The in-place form has to agree with the returning one, also for the invalid and the empty
    // name.
    canonicalizeHeaderName(inPlace);
    EXPECT_EQ(inPlace, c.want);
  }
}

}  // namespace
}  // namespace pb::http
