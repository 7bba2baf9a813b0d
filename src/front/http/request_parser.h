// Reads the head of an HTTP/1.x request (request line and header fields) from the
// bytes received so far and checks every rule the server enforces before a
// handler may see the request. A refused request has one fixed answer
// (refusal.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "front/http/refusal.h"
#include "front/http/request.h"

namespace pb::http {

// The request line and header block together (blank line included) may take
// at most this many bytes.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;

// A parsed head: the request as handlers see it, plus what the server needs to
// frame the exchange.
struct RequestHead {
  Request request;
  bool chunked = false;           // the body is in chunked coding (contentLength -1)
  bool wantsClose = false;        // close after this exchange (1.1 "close", 1.0 without keep-alive)
  bool wantsKeepAlive10 = false;  // an HTTP/1.0 client asked "Connection: keep-alive"
  bool expectContinue = false;    // Expect names 100-continue
  bool expectOther = false;       // Expect holds anything else (answered 417)
  // Transfer-Encoding beside Content-Length, or on HTTP/1.0: peers may disagree
  // on where the body ends, so the connection closes after the answer.
  bool ambiguousBodyLength = false;
};

// Parses one request head. Each call to parse() passes every byte received
// since the request began (the earlier bytes again, then any new ones); lines
// already read are not read again, so trickled input costs linear time.
//
// Checks run in this order, the first failing one deciding the answer: the
// request line (two single spaces, method token, version, target), header line
// syntax, the size limit, several Host fields, Transfer-Encoding, Content-Length,
// the major version, a missing or malformed Host, then the first header field
// with a bad name or value.
class RequestParser {
 public:
  enum class Status { NeedMore, Done, Failed };

  Status parse(std::string_view data);
  // Makes the parser as new for the next request, keeping the storage it grew.
  void reset();

  // Valid once Done: the head's length in bytes, and the head itself.
  size_t consumed() const { return consumed_; }
  RequestHead& head() { return head_; }
  // Valid once Failed.
  RequestFault fault() const { return fault_; }

  // Bytes of memory the parser holds, itself and what it has read of the head
  // (spare storage kept from earlier requests included).
  size_t heldBytes() const;

 private:
  Status fail(RequestFault f);
  bool parseRequestLine(std::string_view line);
  bool parseHeaderLine(std::string_view line);
  Status finish();

  // reset() sets every member below back to its initial value.
  Status status_ = Status::NeedMore;
  size_t pos_ = 0;  // start of the first line not yet read
  size_t consumed_ = 0;
  bool haveRequestLine_ = false;
  int major_ = 0;
  int minor_ = 0;
  RequestFault fault_ = RequestFault::Malformed;
  std::optional<RequestFault> fieldFault_;  // first bad name or value, reported last

  int hostCount_ = 0;
  bool haveContentLength_ = false;
  bool contentLengthsDiffer_ = false;
  size_t contentLengthField_ = 0;  // index of the first Content-Length field
  int transferEncodingCount_ = 0;
  size_t transferEncodingField_ = 0;
  bool connectionClose_ = false;
  bool connectionKeepAlive_ = false;
  bool haveExpect_ = false;
  size_t expectField_ = 0;

  RequestHead head_;
};

}  // namespace pb::http
