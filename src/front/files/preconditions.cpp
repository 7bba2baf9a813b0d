#include "front/files/preconditions.h"

#include "front/files/http_date.h"

namespace pb::files {
namespace {

std::string_view trimOws(std::string_view sv) {
  while (!sv.empty() && (sv.front() == ' ' || sv.front() == '\t')) sv.remove_prefix(1);
  while (!sv.empty() && (sv.back() == ' ' || sv.back() == '\t')) sv.remove_suffix(1);
  return sv;
}

enum class ListMatch { absent, star, other };

// If-Match / If-None-Match = "*" / #entity-tag, over every field line. Lists
// are alternatives, so one "*" anywhere matches.
ListMatch matchList(const http::Request& r, std::string_view name) {
  bool any = false;
  for (std::string_view value : r.headers.values(name)) {
    if (trimOws(value).empty()) continue;
    any = true;
    while (true) {
      size_t comma = value.find(',');
      if (trimOws(value.substr(0, comma)) == "*") return ListMatch::star;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return any ? ListMatch::other : ListMatch::absent;
}

std::optional<int64_t> dateHeader(const http::Request& r, std::string_view name) {
  auto v = r.headers.get(name);
  if (!v) return std::nullopt;
  return parseHttpDate(trimOws(*v));
}

bool isGetOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

bool notModifiedSince(const http::Request& r, std::optional<int64_t> modified) {
  if (!isGetOrHead(r) || !modified) return false;
  auto since = dateHeader(r, "If-Modified-Since");
  return since && *modified <= *since;
}

Precondition evaluatePreconditions(const http::Request& r, std::optional<int64_t> modified) {
  ListMatch ifMatch = matchList(r, "If-Match");
  if (ifMatch == ListMatch::other) return Precondition::failed;
  if (ifMatch == ListMatch::absent && modified) {
    auto since = dateHeader(r, "If-Unmodified-Since");
    if (since && *modified > *since) return Precondition::failed;
  }
  switch (matchList(r, "If-None-Match")) {
    case ListMatch::star:
      return isGetOrHead(r) ? Precondition::notModified : Precondition::failed;
    case ListMatch::other:
      return Precondition::proceed;
    case ListMatch::absent:
      break;
  }
  return notModifiedSince(r, modified) ? Precondition::notModified : Precondition::proceed;
}

bool ifRangeHolds(const http::Request& r, std::optional<int64_t> modified) {
  auto v = r.headers.get("If-Range");
  if (!v) return true;
  std::string_view value = trimOws(*v);
  if (value.empty()) return true;
  if (value[0] == '"' || value.substr(0, 2) == "W/") return false;
  auto date = parseHttpDate(value);
  return date && modified && *date == *modified;
}

void writeNotModified(http::ResponseWriter& w) {
  http::Headers& h = w.header();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  w.writeHeader(304);
}

}  // namespace pb::files
