/*
 * Tests the handlers that wrap other handlers: noCache and cacheForever, which set Cache-Control
 * on the way out, and stripPrefix, which hands on a request with a shortened path. Each test nests
 * a wrapper around a small handler, calls it with a Recorder and inspects the status, body and
 * headers that were sent. The later tests nest the wrappers in each other and send several
 * requests through the same handlers, to show that no request disturbs another.
 */
#include "front/cache_wrappers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/recorder.h"

namespace pb {
namespace {

using testing::makeRequest;
using testing::Recorder;

constexpr const char* kForever = "public, max-age=31536000, immutable";

// A handler that answers `status` the way the static files do: through the
// error form for errors, writeHeader alone for redirects and 304, a body otherwise.
http::Handler answering(int status) {
  return [status](http::ResponseWriter& w, const http::Request&) {
    if (status >= 400) {
      http::httpError(w, "error", status);
    } else if (status == 200) {
      // No writeHeader here, so the 200 is implied by the first body write; the wrappers must set
      // their header on that route too.
      w.write("body");
    } else {
      w.writeHeader(status);
    }
  };
}

TEST(CacheWrappers, SetTheirValueReplacingEarlierOnes) {
  for (int status : {200, 206, 301, 304, 404, 500}) {
    SCOPED_TRACE(status);
    Recorder w;
    // Two earlier values, so a wrapper that appended its own, or replaced just one field, would
    // leave more than the single value wanted.
    w.header().add("Cache-Control", "private");
    w.header().add("Cache-Control", "max-age=5");
    noCache(answering(status))(w, makeRequest("GET", "/"));
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.sent.values("Cache-Control"), std::vector<std::string_view>{"no-cache"});
  }
}

// The value depends on the status, so it can't be settled before the handler answers: 304 is
// cached like a success, while 412 and 416 get no-store.
TEST(CacheWrappers, ForeverOnlyForSuccessesAndRedirects) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {200, kForever},   {206, kForever},   {301, kForever},   {304, kForever},   {400, "no-store"},
      {403, "no-store"}, {404, "no-store"}, {412, "no-store"}, {416, "no-store"}, {500, "no-store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Recorder w;
    cacheForever(answering(c.status))(w, makeRequest("GET", "/renders/x.png"));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.sent.values("Cache-Control"), std::vector<std::string_view>{c.want});
  }
}

TEST(CacheWrappers, ForeverLeavesHeadersAloneOnceSent) {
  Recorder w;
  cacheForever([](http::ResponseWriter& inner, const http::Request&) {
    inner.writeHeader(200);
    inner.writeHeader(404);  // ignored, as the status has gone out
  })(w, makeRequest("GET", "/"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sent.get("Cache-Control"), kForever);
}

TEST(StripPrefix, PassesAShortenedCopy) {
  struct Case {
    const char* name;
    const char* path;
    // The still-escaped form of the path, or empty. When set it must begin with the prefix too:
    // `/%72enders/a` decodes to a matching path, yet is answered 404 because its raw form does not
    // start with `/renders/`.
    const char* rawPath;
    bool reaches;
    const char* wantPath;
    const char* wantRaw;
  } cases[] = {
      {"file below", "/renders/a.png", "", true, "a.png", ""},
      {"the prefix itself", "/renders/", "", true, "", ""},
      {"deeper", "/renders/sub/b c.png", "", true, "sub/b c.png", ""},
      {"escaped path kept in step", "/renders/a/b", "/renders/a%2Fb", true, "a/b", "a%2Fb"},
      {"escaped prefix", "/renders/a", "/%72enders/a", false, "", ""},
      {"other path", "/state", "", false, "", ""},
      {"without the slash", "/renders", "", false, "", ""},
      {"different case", "/Renders/a", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = testing::makeRequest("GET", c.path);
    r.rawPath = c.rawPath;
    const http::Request before = r;
    bool reached = false;
    http::Request seen;
    Recorder w;
    stripPrefix("/renders/", [&](http::ResponseWriter&, const http::Request& inner) {
      reached = true;
      seen = inner;
    })(w, r);
    EXPECT_EQ(reached, c.reaches);
    EXPECT_EQ(r.path, before.path);
    EXPECT_EQ(r.rawPath, before.rawPath);
    if (c.reaches) {
      EXPECT_EQ(seen.path, c.wantPath);
      EXPECT_EQ(seen.rawPath, c.wantRaw);
      EXPECT_EQ(seen.method, "GET");
      EXPECT_EQ(seen.headers.get("Host"), "127.0.0.1");
      EXPECT_FALSE(w.wroteHeader);
    } else {
      EXPECT_EQ(w.status, 404);
      EXPECT_EQ(w.body, "404 page not found\n");
      EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sent.get("X-Content-Type-Options"), "nosniff");
      // This 404 comes from stripPrefix itself, and it leaves caching unmentioned.
      EXPECT_FALSE(w.sent.has("Cache-Control"));
    }
  }
}

// Stripping inside stripping: each handler sees its own shortened request,
// whole again after the inner call has returned, and the next requests
// through the same handlers (one with fewer fields, one too large for the
// reused copies) see nothing left over from earlier ones.
TEST(StripPrefix, NestedAndRepeatedRequestsEachSeeTheirOwn) {
  // Owns copies of everything, taken during the calls, so that the checks don't rely on a request
  // that has since been reused.
  struct Seen {
    std::string path, pathAfterInner, query;
    std::vector<std::string> fieldsBefore, fieldsAfterInner;
  };
  auto fields = [](const http::Request& r) {
    std::vector<std::string> out;
    for (const http::HeaderField& f : r.headers.fields())
      out.push_back(std::string(f.name) + ": " + std::string(f.value));
    return out;
  };
  Seen outer, inner;
  // Built once and shared by the cases, so left-overs from one request could reach the next.
  // `/a/b/c/d.png` loses `/a/`, then `b/`, and the third strip, made inside the handler, leaves
  // `d.png`. The later prefixes have no leading slash because the one before has already taken it.
  http::Handler handler =
      stripPrefix("/a/", stripPrefix("b/", [&](http::ResponseWriter& w, const http::Request& r) {
                    outer.path = r.path;
                    outer.query = r.query;
                    outer.fieldsBefore = fields(r);
                    stripPrefix("c/", [&](http::ResponseWriter&, const http::Request& deeper) {
                      inner.path = deeper.path;
                      inner.query = deeper.query;
                      inner.fieldsBefore = fields(deeper);
                    })(w, r);
                    // Read again after the inner call: had the deeper strip overwritten the copy
                    // behind `r`, this would now be `d.png`.
                    outer.pathAfterInner = r.path;
                    outer.fieldsAfterInner = fields(r);
                  }));

  // The order of the cases matters: fewer fields after more would expose stale ones, and a small
  // request has to follow the one with the 40000-byte cookie.
  struct Case {
    const char* name;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* wantOuter;
    const char* wantInner;
  } cases[] = {
      {"three fields",
       "/a/b/c/d.png?v=1",
       {{"Accept", "image/png"}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       "c/d.png",
       "d.png"},
      {"fewer fields", "/a/b/c/e", {}, "c/e", "e"},
      {"too large to reuse", "/a/b/c/big", {{"Cookie", std::string(40000, 'k')}}, "c/big", "big"},
      {"small again", "/a/b/c/f?w", {{"Accept", "*/*"}}, "c/f", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = makeRequest("GET", c.target);
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    const std::vector<std::string> want = fields(r);
    // Cleared so that a handler that isn't reached fails the checks rather than passing on the
    // last case's values.
    outer = inner = Seen{};
    Recorder w;
    handler(w, r);
    EXPECT_FALSE(w.wroteHeader);
    EXPECT_EQ(outer.path, c.wantOuter);
    EXPECT_EQ(outer.pathAfterInner, c.wantOuter);
    EXPECT_EQ(inner.path, c.wantInner);
    EXPECT_EQ(outer.query, r.query);
    EXPECT_EQ(inner.query, r.query);
    EXPECT_EQ(outer.fieldsBefore, want);
    EXPECT_EQ(outer.fieldsAfterInner, want);
    EXPECT_EQ(inner.fieldsBefore, want);
  }
}

TEST(StripPrefix, RendersRouteAnswersMissingFilesWithNoStore) {
  // stripPrefix is outermost, so a request it turns away never enters cacheForever. A missing file
  // inside the route therefore gets no-store, while the escaped prefix below gets a 404 with no
  // Cache-Control.
  http::Handler renders = stripPrefix("/renders/", cacheForever(answering(404)));
  Recorder missing;
  renders(missing, makeRequest("GET", "/renders/late.png"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.sent.get("Cache-Control"), "no-store");

  Recorder escaped;
  http::Request r = makeRequest("GET", "/renders/late.png");
  r.rawPath = "/%72enders/late.png";
  renders(escaped, r);
  EXPECT_EQ(escaped.status, 404);
  EXPECT_FALSE(escaped.sent.has("Cache-Control"));
}

}  // namespace
}  // namespace pb
