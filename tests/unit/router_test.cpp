/*
 * Feeds hand-built requests to a Router and checks which handler answers, when a redirect comes
 * instead, and how requests without a handler are refused. requestFor turns a target string into a
 * Request, testRouter registers a small fixed set of patterns, and serve writes its answer into a
 * Recorder whose status, body and headers are then compared. The handlers from testRouter echo
 * their pattern and the unescaped path, so one body string shows both the choice made and the path
 * the handler saw.
 */
#include "front/http/router.h"

#include <gtest/gtest.h>

#include "front/http/path_escape.h"
#include "support/recorder.h"

namespace pb::http {
namespace {

// A request as the parser would build it from `target`.
Request requestFor(std::string method, std::string target, int minor = 1) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  r.versionMinor = minor;
  if (target == "*") {
    r.path.push_back('*');
    return r;
  }
  // Without a question mark q is npos and substr(0, npos) takes the whole target. For "/state?x=1"
  // q is 6, which gives "/state" and "x=1".
  size_t q = target.find('?');
  std::string escaped = target.substr(0, q);
  if (q != std::string::npos) {
    r.hasQuery = true;
    r.query = target.substr(q + 1);
  }
  // EXPECT rather than ASSERT, because the fatal form returns no value and would not compile in a
  // function returning Request.
  EXPECT_TRUE(unescapePath(escaped, r.path)) << target;
  r.rawPath = keptRawPath(escaped, r.path);
  return r;
}

Router testRouter() {
  Router router;
  for (const char* pattern : {"/", "/state", "/action", "/renders/"}) {
    // The capture copies a pointer to a string literal, so the handler stays valid after the loop
    // and after the router is returned.
    router.handle(pattern, [pattern](ResponseWriter& w, const Request& r) {
      w.write(std::string(pattern) + " " + r.path);
    });
  }
  return router;
}

// Escaped letters match like plain ones, but an escaped slash does not separate segments:
// "/renders%2Fa.png" falls to "/" although its unescaped path is "/renders/a.png". A pattern
// without a trailing slash matches that path alone, so "/state/" also falls to "/".
TEST(Router, PicksTheMostSpecificPattern) {
  struct Case {
    const char* target;
    const char* want;  // body written by the chosen handler
  } cases[] = {
      {"/", "/ /"},
      {"/index.html", "/ /index.html"},
      {"/state", "/state /state"},
      {"/state?x=1", "/state /state"},
      {"/st%61te", "/state /state"},
      {"/%73%74%61%74%65", "/state /state"},
      {"/state/", "/ /state/"},
      {"/states", "/ /states"},
      {"/State", "/ /State"},
      {"/action", "/action /action"},
      {"/renders/", "/renders/ /renders/"},
      {"/renders/a.png", "/renders/ /renders/a.png"},
      {"/renders/sub/b.png", "/renders/ /renders/sub/b.png"},
      {"/r%65nders/a.png", "/renders/ /renders/a.png"},
      {"/renders%2Fa.png", "/ /renders/a.png"},
      {"/a%2Fb", "/ /a/b"},
      {"/state%2F", "/ /state/"},
      {"/%72enders/sub/", "/renders/ /renders/sub/"},
      {"/renders/a%20b.png", "/renders/ /renders/a b.png"},
      {"/renders/%E2%82%AC", "/renders/ /renders/\xE2\x82\xAC"},
      {"/r%65nder/a", "/ /render/a"},
      {"/r%65nderss/a", "/ /renderss/a"},
  };
  Router router = testRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testing::Recorder w;
    router.serve(w, requestFor("GET", c.target));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.want);
  }
}

// A redirect comes from an unclean path or a missing trailing slash, and "//renders" has both
// mended in one step. Path escapes survive, an empty query loses its question mark, and raw bytes
// are escaped with upper-case hex in the path but lower-case in the query.
TEST(Router, RedirectsToCleanPaths) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "/renders", "/renders/"},
      {"GET", "/renders?v=2", "/renders/?v=2"},
      {"GET", "/renders?", "/renders/"},
      {"GET", "/r%65nders", "/renders/"},
      {"GET", "//renders", "/renders/"},
      {"GET", "//state", "/state"},
      {"GET", "/./state?a=b", "/state?a=b"},
      {"GET", "/x/../action", "/action"},
      {"GET", "/a//b/", "/a/b/"},
      {"GET", "/a/b/..", "/a"},
      {"GET", "/..", "/"},
      {"GET", "/a%20b//c", "/a%20b/c"},
      {"GET", "//%C3%A9", "/%C3%A9"},
      {"GET", "//\xc3\xa9", "/%C3%A9"},
      {"GET", "//x?\xc3\xa9", "/x?%c3%a9"},
      {"POST", "//state", "/state"},
  };
  Router router = testRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    testing::Recorder w;
    router.serve(w, requestFor(c.method, c.target));
    EXPECT_EQ(w.status, 301);
    EXPECT_EQ(w.sent.get("Location").value_or("(none)"), c.location);
    EXPECT_FALSE(w.sent.has("Cache-Control"));
  }
}

TEST(Router, RedirectBodiesByMethod) {
  Router router = testRouter();
  testing::Recorder get;
  router.serve(get, requestFor("GET", "/renders"));
  EXPECT_EQ(get.body, "<a href=\"/renders/\">Moved Permanently</a>.\n\n");
  // 9 bytes up to the opening quote, 9 of path, 2 to close the tag, 17 of text, 4 of end tag, a
  // full stop and two newlines.
  EXPECT_EQ(get.body.size(), 44u);
  EXPECT_EQ(get.sent.get("Content-Type").value_or(""), "text/html; charset=utf-8");

  testing::Recorder escaped;
  router.serve(escaped, requestFor("GET", "//x?a=1&b='<\">"));
  EXPECT_EQ(escaped.body, "<a href=\"/x?a=1&amp;b=&#39;&lt;&#34;&gt;\">Moved Permanently</a>.\n\n");

  testing::Recorder head;
  router.serve(head, requestFor("HEAD", "/renders"));
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.sent.get("Content-Type").value_or(""), "text/html; charset=utf-8");

  testing::Recorder post;
  router.serve(post, requestFor("POST", "/renders"));
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.sent.has("Content-Type"));
}

TEST(Router, AsteriskTargetIsRefused) {
  Router router = testRouter();
  testing::Recorder w11;
  router.serve(w11, requestFor("GET", "*"));
  EXPECT_EQ(w11.status, 400);
  EXPECT_EQ(w11.body, "");
  EXPECT_EQ(w11.sent.get("Connection").value_or(""), "close");
  testing::Recorder w10;
  router.serve(w10, requestFor("GET", "*", 0));
  EXPECT_EQ(w10.status, 400);
  EXPECT_FALSE(w10.sent.has("Connection"));
}

TEST(Router, NoMatchingPatternIs404) {
  // testRouter would not do here, since its "/" pattern catches paths that nothing else matches.
  Router router;
  router.handle("/only", [](ResponseWriter& w, const Request&) { w.write("only"); });
  testing::Recorder w;
  router.serve(w, requestFor("GET", "/other"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

// The slash survives only when the input ends in one: "/a/./" keeps it, "/a/." does not. Climbing
// above the root stays at "/".
TEST(CleanUrlPath, KeepsTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},           {"a", "/a"}, {"/a/", "/a/"},   {"/a/.", "/a"},       {"/a/./", "/a/"},
      {"/a/b/../", "/a/"}, {"//", "/"}, {"/../../", "/"}, {"/a//b//", "/a/b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanUrlPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pb::http
