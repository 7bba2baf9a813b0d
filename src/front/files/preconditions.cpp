/*
 * Decides whether a request's conditional headers let it proceed, or call for 304 or 412.
 * evaluatePreconditions gathers the fields in one pass, then tests If-Match or If-Unmodified-Since
 * before If-None-Match or If-Modified-Since. Since files here have no entity tag, a listed tag
 * matches nothing and "*" matches. hasPreconditions is a cheap test to run beforehand, and
 * ifRangeHolds judges If-Range separately.
 */
#include "front/files/preconditions.h"

#include "front/http/http_date.h"

namespace pb::files {
namespace {

std::string_view trimOws(std::string_view sv) {
  while (!sv.empty() && (sv.front() == ' ' || sv.front() == '\t')) sv.remove_prefix(1);
  while (!sv.empty() && (sv.back() == ' ' || sv.back() == '\t')) sv.remove_suffix(1);
  return sv;
}

enum class ListMatch { absent, star, other };

// If-Match / If-None-Match = "*" / #entity-tag, over every field line: adds
// one line to what the earlier ones gave. Lists are alternatives, so one "*"
// anywhere matches.
void addListLine(ListMatch& m, std::string_view value) {
  // A star already found is final, and a blank line leaves the state as it was, so a field with
  // only blank lines counts as absent.
  if (m == ListMatch::star || trimOws(value).empty()) return;
  m = ListMatch::other;
  while (true) {
    size_t comma = value.find(',');
    // On the last element `comma` is npos and substr takes the rest. The value "a", * is first
    // `other`, then `star`.
    if (trimOws(value.substr(0, comma)) == "*") {
      m = ListMatch::star;
      return;
    }
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

// The conditional fields of a request, gathered in one pass; a date field
// counts by its first line.
struct Conditions {
  // The dates are views rather than copies, so this must not outlive the request's header fields.
  ListMatch ifMatch = ListMatch::absent;
  ListMatch ifNoneMatch = ListMatch::absent;
  std::optional<std::string_view> ifUnmodifiedSince;
  std::optional<std::string_view> ifModifiedSince;
};

Conditions gatherConditions(const http::Request& r) {
  Conditions c;
  for (const http::HeaderField& f : r.headers.fields()) {
    const std::string_view name = f.name;
    if (!name.starts_with("If-")) continue;
    if (name == "If-Match") {
      addListLine(c.ifMatch, f.value);
    } else if (name == "If-None-Match") {
      addListLine(c.ifNoneMatch, f.value);
    } else if (name == "If-Modified-Since") {
      if (!c.ifModifiedSince) c.ifModifiedSince = f.value;
    } else if (name == "If-Unmodified-Since") {
      if (!c.ifUnmodifiedSince) c.ifUnmodifiedSince = f.value;
    }
  }
  return c;
}

// A missing field and an unreadable date both give nullopt, and the caller then skips the
// condition.
std::optional<int64_t> parseDate(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return http::parseHttpDate(trimOws(*value));
}

bool isGetOrHead(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// If-Modified-Since holds: the file's time is known and not later.
bool unchangedSince(const http::Request& r, std::optional<std::string_view> since,
                    std::optional<int64_t> modified) {
  if (!isGetOrHead(r) || !modified || !since) return false;
  const std::string_view text = trimOws(*since);
  // A client sending back the Last-Modified it was given names that very second.
  if (text == http::httpDateText(*modified)) return true;
  auto t = http::parseHttpDate(text);
  return t && *modified <= *t;
}

}  // namespace

bool notModifiedSince(const http::Request& r, std::optional<int64_t> modified) {
  return unchangedSince(r, r.headers.get("If-Modified-Since"), modified);
}

Precondition evaluatePreconditions(const http::Request& r, std::optional<int64_t> modified) {
  const Conditions c = gatherConditions(r);
  // A list of tags without "*" cannot match, so the request fails whatever its dates say.
  if (c.ifMatch == ListMatch::other) return Precondition::failed;
  // If-Match "*" is satisfied and overrides If-Unmodified-Since, which is looked at only when
  // If-Match is absent.
  if (c.ifMatch == ListMatch::absent && modified) {
    auto since = parseDate(c.ifUnmodifiedSince);
    if (since && *modified > *since) return Precondition::failed;
  }
  switch (c.ifNoneMatch) {
    case ListMatch::star:
      return isGetOrHead(r) ? Precondition::notModified : Precondition::failed;
    // No tag matches, so the condition holds and the file is served; If-Modified-Since is ignored
    // once If-None-Match is there.
    case ListMatch::other:
      return Precondition::proceed;
    case ListMatch::absent:
      break;
  }
  return unchangedSince(r, c.ifModifiedSince, modified) ? Precondition::notModified : Precondition::proceed;
}

bool hasPreconditions(const http::Request& r) {
  for (const http::HeaderField& f : r.headers.fields()) {
    const std::string_view name = f.name;
    // Keep these names in step with gatherConditions: a field missing here would bypass the
    // callers' shortcut for conditional requests.
    if (name == "If-Match" || name == "If-None-Match" || name == "If-Modified-Since" ||
        name == "If-Unmodified-Since") {
      return true;
    }
  }
  return false;
}

bool ifRangeHolds(const http::Request& r, std::optional<int64_t> modified) {
  auto v = r.headers.get("If-Range");
  if (!v) return true;
  std::string_view value = trimOws(*v);
  if (value.empty()) return true;
  // Both strong and weak entity tags are turned down here, before the date parser.
  if (value[0] == '"' || value.substr(0, 2) == "W/") return false;
  auto date = http::parseHttpDate(value);
  // The times must be equal, unlike If-Modified-Since, where a later date also holds: a partial
  // answer must fit the exact copy the client has.
  return date && modified && *date == *modified;
}

void writeNotModified(http::ResponseWriter& w) {
  http::Headers& h = w.header();
  // One look over the fields: usually none of the three has been set.
  bool present = false;
  for (const http::HeaderField& f : h.fields()) {
    const std::string_view name = f.name;
    present = present || name == "Content-Type" || name == "Content-Length" || name == "Content-Encoding";
  }
  if (present) {
    h.remove("Content-Type");
    h.remove("Content-Length");
    h.remove("Content-Encoding");
  }
  w.writeHeader(304);
}

}  // namespace pb::files
