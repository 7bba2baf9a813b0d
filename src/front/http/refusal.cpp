#include "front/http/refusal.h"

#include "front/http/status.h"
#include "process/joined_text.h"

namespace pb::http {
namespace {

// Refusals sent as they are: "HTTP/1.1 " STATUS PLAIN BODY, where BODY is the
// status text itself unless a refusal says otherwise.
constexpr std::string_view kHttp11 = "HTTP/1.1 ";
constexpr std::string_view kPlain =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::string_view kDetailSeparator = ": ";
template <const std::string_view& Status, const std::string_view& Body = Status>
constexpr std::string_view kRefusal = kJoinedText<kHttp11, Status, kPlain, Body>;
// The status text with a detail after it: "400 Bad Request: malformed Host header".
template <int Code, const std::string_view& Detail>
constexpr std::string_view kDetailedStatus = kJoinedText<kStatusText<Code>, kDetailSeparator, Detail>;

constexpr std::string_view kMissingHostDetail = "missing required Host header";
constexpr std::string_view kMalformedHostDetail = "malformed Host header";
constexpr std::string_view kInvalidNameDetail = "invalid header name";
constexpr std::string_view kInvalidValueDetail = "invalid header value";
constexpr std::string_view kUnsupportedVersionDetail = "unsupported protocol version";
constexpr std::string_view kUnsupportedEncodingBody = "Unsupported transfer encoding";

constexpr std::string_view kMalformed = kRefusal<kStatusText<400>>;
constexpr std::string_view kMissingHost = kRefusal<kDetailedStatus<400, kMissingHostDetail>>;
constexpr std::string_view kMalformedHost = kRefusal<kDetailedStatus<400, kMalformedHostDetail>>;
constexpr std::string_view kInvalidName = kRefusal<kDetailedStatus<400, kInvalidNameDetail>>;
constexpr std::string_view kInvalidValue = kRefusal<kDetailedStatus<400, kInvalidValueDetail>>;
constexpr std::string_view kUnsupportedVersion = kRefusal<kDetailedStatus<505, kUnsupportedVersionDetail>>;
constexpr std::string_view kUnsupportedEncoding = kRefusal<kStatusText<501>, kUnsupportedEncodingBody>;
constexpr std::string_view kTooLarge = kRefusal<kStatusText<431>>;

}  // namespace

std::string_view refusalAnswer(RequestFault fault) {
  switch (fault) {
    case RequestFault::Malformed:
      return kMalformed;
    case RequestFault::MissingHost:
      return kMissingHost;
    case RequestFault::MalformedHost:
      return kMalformedHost;
    case RequestFault::InvalidHeaderName:
      return kInvalidName;
    case RequestFault::InvalidHeaderValue:
      return kInvalidValue;
    case RequestFault::UnsupportedVersion:
      return kUnsupportedVersion;
    case RequestFault::UnsupportedTransferEncoding:
      return kUnsupportedEncoding;
    case RequestFault::HeadTooLarge:
      return kTooLarge;
  }
  return kMalformed;
}

ConnectionEnd refusalEnd(RequestFault fault) {
  return fault == RequestFault::HeadTooLarge ? ConnectionEnd::Linger : ConnectionEnd::LingerIfUnread;
}

}  // namespace pb::http
