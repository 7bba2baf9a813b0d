// Requests the server refuses itself, before any handler sees them: the exact
// bytes of each refusal and how the connection ends after it. A 431 (request
// line and header block too large) is produced here; request_parser.h decides
// which fault a head has.
#pragma once

#include <string_view>

#include "front/http/connection_end.h"

namespace pb::http {

// Why a request is refused before it reaches a handler.
enum class RequestFault {
  Malformed,                    // 400, no detail
  MissingHost,                  // 400 "missing required Host header"
  MalformedHost,                // 400 "malformed Host header"
  InvalidHeaderName,            // 400 "invalid header name"
  InvalidHeaderValue,           // 400 "invalid header value"
  UnsupportedVersion,           // 505 "unsupported protocol version"
  UnsupportedTransferEncoding,  // 501 "Unsupported transfer encoding"
  HeadTooLarge,                 // 431
};

// The exact bytes written for `fault`; the connection then ends.
std::string_view refusalAnswer(RequestFault fault);

// How the connection ends after the refusal: a head too large is always
// lingered on (the client is most likely still sending it); any other only when
// bytes are left unread.
ConnectionEnd refusalEnd(RequestFault fault);

}  // namespace pb::http
