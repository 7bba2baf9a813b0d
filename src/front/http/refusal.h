// The answers the server gives itself, before or instead of any handler, each
// one row of a table in refusal.cpp: the refusals of bad request heads (their
// exact bytes and how the connection ends after each; request_parser.h decides
// which fault a head has), and the canned answers to well-formed requests no
// handler sees (an expectation the server cannot meet, OPTIONS *).
#pragma once

#include <string_view>

#include "front/http/connection_end.h"

namespace pb::http {

struct RequestHead;
class ResponseWriter;

// Why a request is refused before it reaches a handler.
enum class RequestFault {
  Malformed,
  MissingHost,
  MalformedHost,
  InvalidHeaderName,
  InvalidHeaderValue,
  UnsupportedVersion,
  UnsupportedTransferEncoding,
  HeadTooLarge,
};

// The exact bytes written for `fault`; the connection then ends.
std::string_view refusalAnswer(RequestFault fault);
// How the connection ends after the refusal of `fault`.
ConnectionEnd refusalEnd(RequestFault fault);

// Well-formed requests the server answers in place of a handler.
enum class CannedAnswer {
  None,               // the handler answers
  ExpectationFailed,  // an Expect value other than "100-continue"
  OptionsStar,        // OPTIONS *
};
CannedAnswer cannedAnswerFor(const RequestHead& head);
// Writes the canned answer through `w`, as a handler would; `bodyTooLarge`
// when the request body was too long to drop.
void writeCannedAnswer(CannedAnswer answer, ResponseWriter& w, bool bodyTooLarge);

}  // namespace pb::http
