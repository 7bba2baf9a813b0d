#include "front/http/refusal.h"

namespace pb::http {
namespace {

#define PB_PLAIN_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define PB_DETAILED(code, detail) "HTTP/1.1 " code ": " detail PB_PLAIN_HEADERS code ": " detail

constexpr std::string_view kMalformed = "HTTP/1.1 400 Bad Request" PB_PLAIN_HEADERS "400 Bad Request";
constexpr std::string_view kMissingHost = PB_DETAILED("400 Bad Request", "missing required Host header");
constexpr std::string_view kMalformedHost = PB_DETAILED("400 Bad Request", "malformed Host header");
constexpr std::string_view kInvalidName = PB_DETAILED("400 Bad Request", "invalid header name");
constexpr std::string_view kInvalidValue = PB_DETAILED("400 Bad Request", "invalid header value");
constexpr std::string_view kUnsupportedVersion =
    PB_DETAILED("505 HTTP Version Not Supported", "unsupported protocol version");
constexpr std::string_view kUnsupportedEncoding =
    "HTTP/1.1 501 Not Implemented" PB_PLAIN_HEADERS "Unsupported transfer encoding";
constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large" PB_PLAIN_HEADERS "431 Request Header Fields Too Large";

#undef PB_DETAILED
#undef PB_PLAIN_HEADERS

}  // namespace

std::string_view refusalAnswer(RequestFault fault) {
  switch (fault) {
    case RequestFault::Malformed: return kMalformed;
    case RequestFault::MissingHost: return kMissingHost;
    case RequestFault::MalformedHost: return kMalformedHost;
    case RequestFault::InvalidHeaderName: return kInvalidName;
    case RequestFault::InvalidHeaderValue: return kInvalidValue;
    case RequestFault::UnsupportedVersion: return kUnsupportedVersion;
    case RequestFault::UnsupportedTransferEncoding: return kUnsupportedEncoding;
    case RequestFault::HeadTooLarge: return kTooLarge;
  }
  return kMalformed;
}

ConnectionEnd refusalEnd(RequestFault fault) {
  return fault == RequestFault::HeadTooLarge ? ConnectionEnd::Linger : ConnectionEnd::LingerIfUnread;
}

}  // namespace pb::http
