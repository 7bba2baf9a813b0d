// Conditional requests (RFC 9110 section 13) for files served without an entity
// tag: only "*" can match, so only dates decide.
#pragma once

#include <cstdint>
#include <optional>

#include "front/http/response.h"

namespace pb::files {

enum class Precondition {
  proceed,      // serve the file
  notModified,  // answer 304
  failed,       // answer 412
};

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since in the
// order RFC 9110 section 13.2.2 gives. `modified` is the file's time in whole
// seconds, nullopt when it is not known (then no date condition applies).
// An unparsable date counts as absent.
Precondition evaluatePreconditions(const http::Request& r, std::optional<int64_t> modified);

// Whether the request carries any field evaluatePreconditions looks at, so that
// it could be answered 304 or 412.
bool hasPreconditions(const http::Request& r);

// If-Modified-Since alone, for GET and HEAD: true when the time is not later.
bool notModifiedSince(const http::Request& r, std::optional<int64_t> modified);

// Whether a Range header is to be honoured: without If-Range, or when If-Range
// holds a date equal to `modified`. An entity tag never matches.
bool ifRangeHolds(const http::Request& r, std::optional<int64_t> modified);

// Answers 304: Content-Type, Content-Length and Content-Encoding removed, the
// other headers kept.
void writeNotModified(http::ResponseWriter& w);

}  // namespace pb::files
