#include "front/http/refusal.h"

#include <array>
#include <string>

#include "front/http/request_parser.h"
#include "front/http/response.h"
#include "front/http/status.h"

namespace pb::http {
namespace {

// A refusal goes as "HTTP/1.1 " STATUS kPlain BODY, where STATUS is the code,
// its reason phrase and ": DETAIL" when there is a detail, and BODY is STATUS
// itself unless the row gives one.
constexpr std::string_view kPlain =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

struct RefusalRow {
  RequestFault fault;
  int status;
  std::string_view detail;
  std::string_view body;
  ConnectionEnd end;
};

// A head too large is always lingered on: the client is most likely still
// sending it. Any other refusal lingers only when bytes are left unread.
constexpr RefusalRow kRefusals[] = {
    {RequestFault::Malformed, 400, {}, {}, ConnectionEnd::LingerIfUnread},
    {RequestFault::MissingHost, 400, "missing required Host header", {}, ConnectionEnd::LingerIfUnread},
    {RequestFault::MalformedHost, 400, "malformed Host header", {}, ConnectionEnd::LingerIfUnread},
    {RequestFault::InvalidHeaderName, 400, "invalid header name", {}, ConnectionEnd::LingerIfUnread},
    {RequestFault::InvalidHeaderValue, 400, "invalid header value", {}, ConnectionEnd::LingerIfUnread},
    {RequestFault::UnsupportedVersion,
     505,
     "unsupported protocol version",
     {},
     ConnectionEnd::LingerIfUnread},
    {RequestFault::UnsupportedTransferEncoding,
     501,
     {},
     "Unsupported transfer encoding",
     ConnectionEnd::LingerIfUnread},
    {RequestFault::HeadTooLarge, 431, {}, {}, ConnectionEnd::Linger},
};
constexpr size_t kFaults = std::size(kRefusals);

constexpr bool rowsInEnumOrder() {
  for (size_t i = 0; i < kFaults; ++i) {
    if (static_cast<size_t>(kRefusals[i].fault) != i) return false;
  }
  return true;
}
static_assert(rowsInEnumOrder(), "one row per fault, in the order of RequestFault");

const RefusalRow& rowOf(RequestFault fault) {
  const auto i = static_cast<size_t>(fault);
  return kRefusals[i < kFaults ? i : 0];
}

std::string refusalText(const RefusalRow& row) {
  std::string status = std::to_string(row.status) + " " + std::string(reasonPhrase(row.status));
  if (!row.detail.empty()) status += ": " + std::string(row.detail);
  std::string text = "HTTP/1.1 " + status;
  text += kPlain;
  text += row.body.empty() ? status : std::string(row.body);
  return text;
}

struct CannedRow {
  CannedAnswer answer;
  int status;
  // The one field the answer carries as a handler's would.
  std::string_view field;
  std::string_view value;
  // Whether a request body too long to drop adds "Connection: close".
  bool closesOnLongBody;
};

constexpr CannedRow kCanned[] = {
    {CannedAnswer::ExpectationFailed, 417, "Connection", "close", false},
    {CannedAnswer::OptionsStar, 200, "Content-Length", "0", true},
};

}  // namespace

std::string_view refusalAnswer(RequestFault fault) {
  // Made once: refusals cost a copy into the output queue and nothing more.
  static const std::array<std::string, kFaults> texts = [] {
    std::array<std::string, kFaults> t;
    for (size_t i = 0; i < kFaults; ++i) t[i] = refusalText(kRefusals[i]);
    return t;
  }();
  return texts[static_cast<size_t>(&rowOf(fault) - kRefusals)];
}

ConnectionEnd refusalEnd(RequestFault fault) {
  return rowOf(fault).end;
}

CannedAnswer cannedAnswerFor(const RequestHead& head) {
  if (head.expectOther) return CannedAnswer::ExpectationFailed;
  if (head.request.target == "*" && head.request.method == "OPTIONS") return CannedAnswer::OptionsStar;
  return CannedAnswer::None;
}

void writeCannedAnswer(CannedAnswer answer, ResponseWriter& w, bool bodyTooLarge) {
  for (const CannedRow& row : kCanned) {
    if (row.answer != answer) continue;
    w.header().set(row.field, row.value);
    if (row.closesOnLongBody && bodyTooLarge) w.header().set("Connection", "close");
    w.writeHeader(row.status);
    return;
  }
}

}  // namespace pb::http
