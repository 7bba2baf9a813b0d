/*
 * Matches a request path against registered patterns segment by segment and either calls the
 * chosen handler or answers with a redirect or an error. The path stays percent-escaped while it
 * is cleaned and split, and each segment is decoded only when compared, so an encoded slash never
 * divides a segment. serve() drives the rest: it obtains the escaped path, cleans it, asks match()
 * for a route, and tries the path again with a slash added before settling on an answer. match()
 * returns a pointer into the vector that handle() grows, so no route may be added while a request
 * is being served.
 */
#include "front/http/router.h"

#include <pagebridge/base/hex.h>
#include <pagebridge/base/path.h>

#include <algorithm>

#include "front/http/html_escape.h"
#include "front/http/path_escape.h"
#include "front/http/status.h"
#include "process/percent_encode.h"

namespace pb::http {
namespace {

// Splits "/a/b/" into "a", "b", "" (the leading slash is dropped).
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  // At least one segment always comes out: both "" and "/" give a single empty one. The pieces are
  // views into the caller's text.
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Whether the escaped segment decodes to `literal`; a segment with a broken
// escape is compared as it is.
bool segmentIs(std::string_view escaped, std::string_view literal) {
  if (escaped.find('%') == std::string_view::npos) return escaped == literal;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') continue;
    // One broken escape makes the whole segment compare raw. "%4" is broken because 0 + 2 >= 2
    // leaves no room for a second digit. Passing this loop is what lets the next one decode
    // unchecked.
    if (i + 2 >= escaped.size() || hexValue(escaped[i + 1]) < 0 || hexValue(escaped[i + 2]) < 0) {
      return escaped == literal;
    }
    i += 2;
  }
  // Every escape is sound: compare while decoding.
  size_t j = 0;
  // i walks the escaped text and j the decoded: "%61b" against "ab" ends with i at 4 and j at 2.
  // The length test after the loop rejects a segment that is only a prefix of the literal.
  for (size_t i = 0; i < escaped.size(); ++i, ++j) {
    char c = escaped[i];
    if (c == '%') {
      c = static_cast<char>(hexValue(escaped[i + 1]) * 16 + hexValue(escaped[i + 2]));
      i += 2;
    }
    if (j >= literal.size() || literal[j] != c) return false;
  }
  return j == literal.size();
}

// Marked bytes pass unchanged. That includes '%', so escapes already in a redirect target are not
// escaped twice.
constexpr ByteSet kAscii = [] {
  ByteSet t{};
  for (int c = 0; c < 0x80; ++c) t[c] = true;
  return t;
}();

std::string hexEscapeNonAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendPercentEncoded(out, s, kAscii, HexCase::Lower);
  return out;
}

std::string withQuery(std::string path, const Request& r) {
  if (!r.query.empty()) path.append("?").append(r.query);
  return path;
}

// A rooted path with no empty, "." or ".." segment (a trailing slash aside)
// is its own clean form.
bool isCleanUrlPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  // A trailing slash puts start at path.size() and ends the loop, so "/a/" passes, while "/a//"
  // fails on the empty segment between its slashes.
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(start, end - start);
    if ((seg.empty() && slash != std::string_view::npos) || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::string cleanUrlPath(std::string_view path) {
  if (isCleanUrlPath(path)) return std::string(path);
  if (path.empty()) return "/";
  // Declared outside the branch because path may view it until the function returns.
  std::string rooted;
  if (path[0] != '/') {
    rooted.reserve(path.size() + 1);
    rooted.append("/").append(path);
    path = rooted;
  }
  std::string clean = cleanPath(path);
  // The root already ends in a slash: without the second test "/a/../" would become "//".
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void redirectPermanently(ResponseWriter& w, const Request& r, std::string_view target) {
  Headers& h = w.header();
  // Read before this function sets a type of its own: a caller that chose a Content-Type gets
  // neither the default type nor the HTML body.
  const bool hadType = h.has("Content-Type");
  h.set("Location", hexEscapeNonAscii(target));
  const bool get = r.method == "GET";
  if (!hadType && (get || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (!hadType && get) {
    std::string body = "<a href=\"";
    body.append(htmlEscape(target)).append("\">").append(reasonPhrase(301)).append("</a>.\n\n");
    w.write(body);
  }
}

void Router::handle(std::string_view pattern, Handler handler) {
  Route route;
  route.subtree = !pattern.empty() && pattern.back() == '/';
  route.handler = std::move(handler);
  std::vector<std::string_view> parts = splitSegments(pattern);
  // "/renders/" splits into "renders" and "", and the empty end is dropped. "/" is left with no
  // segments, which is why it covers every path.
  if (route.subtree) parts.pop_back();
  for (std::string_view p : parts) route.segments.emplace_back(p);
  routes_.push_back(std::move(route));
}

// The most specific route for a clean escaped path: most literal segments,
// then a whole-path pattern before a subtree. `exact` tells whether the path
// is the pattern itself rather than something below it.
const Router::Route* Router::match(std::string_view escapedPath, bool* exact) const {
  // The segments are walked in place: "/a/b/" has "a", "b" and "".
  std::string_view rest = escapedPath;
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  const size_t count = static_cast<size_t>(std::count(rest.begin(), rest.end(), '/')) + 1;
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    const size_t n = route.segments.size();
    // A subtree needs at least one segment beyond its own, so "/renders" with count 1 does not
    // match "/renders/"; serve() redirects it instead.
    if (route.subtree ? count < n + 1 : count != n) continue;
    std::string_view walk = rest;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) {
      size_t slash = walk.find('/');
      same = segmentIs(walk.substr(0, slash), route.segments[i]);
      walk.remove_prefix(slash == std::string_view::npos ? walk.size() : slash + 1);
    }
    if (!same) continue;
    // For "/a/b/c", the pattern "/a/b/" with two segments beats "/a/" with one. Among identical
    // patterns the last whole-path one wins, but the first subtree one stays.
    if (best == nullptr || n > best->segments.size() || (n == best->segments.size() && !route.subtree))
      best = &route;
  }
  // Without a route *exact is left untouched, so callers set it to false first. For the pattern
  // "/renders/", both "/renders/" and "/renders/x" have count 2, and only the empty last segment
  // tells them apart.
  if (best != nullptr) {
    const bool lastEmpty = rest.empty() || rest.back() == '/';
    *exact = !best->subtree || (count == best->segments.size() + 1 && lastEmpty);
  }
  return best;
}

bool Router::slashMayMatch(size_t slashes) const {
  // With the slash added the path has slashes + 1 segments, the last one empty.
  for (const Route& route : routes_) {
    // Only counts are compared, which spares most paths a string copy and a second match.
    if (route.subtree ? route.segments.size() == slashes : route.segments.size() == slashes + 1) return true;
  }
  return false;
}

void Router::serve(ResponseWriter& w, const Request& r) const {
  if (r.target == "*") {
    if (r.versionMinor >= 1) w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  // r.escapedPath() without the copy when the path needs no escaping.
  std::string escapedCopy;
  std::string_view escaped = r.rawPath;
  if (escaped.empty()) {
    if (escapesToItself(r.path)) {
      escaped = r.path;
    } else {
      escapedCopy = escapePath(r.path);
      escaped = escapedCopy;
    }
  }
  std::string cleaned;
  std::string_view clean = escaped;
  if (!isCleanUrlPath(escaped)) {
    cleaned = cleanUrlPath(escaped);
    clean = cleaned;
  }
  bool exact = false;
  const Route* route = match(clean, &exact);
  // Tested before the clean-path redirect, so a path needing both corrections gets them in one
  // 301. An inexact match does not prevent it: "/renders" goes to "/renders/" even when "/"
  // already matched.
  if (!exact && clean.back() != '/' &&
      slashMayMatch(static_cast<size_t>(std::count(clean.begin(), clean.end(), '/')))) {
    bool slashExact = false;
    // slashExact is essential here, since a "/" pattern matches any path with a slash added.
    if (match(std::string(clean) + "/", &slashExact) != nullptr && slashExact) {
      redirectPermanently(w, r, withQuery(escapePath(cleanUrlPath(r.path)) + "/", r));
      return;
    }
  }
  // Comes before the 404, so an unclean path is redirected even when no pattern matches it.
  if (clean != escaped) {
    redirectPermanently(w, r, withQuery(std::string(clean), r));
    return;
  }
  if (route == nullptr) {
    httpError(w, "404 page not found", 404);
    return;
  }
  route->handler(w, r);
}

}  // namespace pb::http
