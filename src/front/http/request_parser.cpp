#include "front/http/request_parser.h"

#include <array>
#include <charconv>
#include <cstring>

#include "front/http/path_escape.h"
#include "front/http/token.h"

namespace pb::http {
namespace {

// Bytes a Host value may hold: those of
//   Host     = uri-host [ ":" port ]
//   uri-host = IP-literal / IPv4address / reg-name
// (unreserved, pct-encoded, sub-delims, ":" and the brackets of IP literals),
// checked byte by byte rather than by the full grammar.
constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("-._~%!$&'()*+,;=:[]")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isValidHost(std::string_view host) {
  for (char c : host) {
    if (!kHostChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool consume(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// HTTP-version = "HTTP/" DIGIT "." DIGIT
bool parseVersion(std::string_view v, int& major, int& minor) {
  if (!consume(v, "HTTP/") || v.size() != 3 || !isDigit(v[0]) || v[1] != '.' || !isDigit(v[2])) return false;
  major = v[0] - '0';
  minor = v[2] - '0';
  return true;
}

// request-target = origin-form / asterisk-form
// origin-form    = absolute-path [ "?" query ]
bool parseTarget(std::string_view target, Request& r) {
  r.target.assign(target);
  if (target == "*") {
    r.path.push_back('*');
    return true;
  }
  if (target.empty() || target[0] != '/') return false;
  for (char c : target) {
    if (isControl(c)) return false;
  }
  std::string_view escaped = target;
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    escaped = target.substr(0, q);
    r.query.assign(target.substr(q + 1));
    r.hasQuery = true;
  }
  if (!unescapePath(escaped, r.path)) return false;
  r.rawPath = keptRawPath(escaped, r.path);
  return true;
}

// Content-Length = 1*DIGIT, at most 2^63 - 1.
bool parseContentLength(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void RequestParser::reset() {
  // Member by member, so that the request's strings keep their storage.
  head_.request.clear();
  head_.chunked = false;
  head_.wantsClose = false;
  head_.wantsKeepAlive10 = false;
  head_.expectContinue = false;
  head_.expectOther = false;
  head_.ambiguousBodyLength = false;
  status_ = Status::NeedMore;
  pos_ = 0;
  consumed_ = 0;
  haveRequestLine_ = false;
  major_ = 0;
  minor_ = 0;
  fault_ = RequestFault::Malformed;
  fieldFault_.reset();
  hostCount_ = 0;
  haveContentLength_ = false;
  contentLengthsDiffer_ = false;
  contentLengthField_ = 0;
  transferEncodingCount_ = 0;
  transferEncodingField_ = 0;
  connectionClose_ = false;
  connectionKeepAlive_ = false;
  haveExpect_ = false;
  expectField_ = 0;
}

size_t RequestParser::heldBytes() const {
  const Request& r = head_.request;
  return sizeof(RequestParser) + heapBytes(r.method) + heapBytes(r.target) + heapBytes(r.path) +
         heapBytes(r.rawPath) + heapBytes(r.query) + heapBytes(r.host) + heapBytes(r.remoteAddr) +
         r.headers.storageBytes();
}

RequestParser::Status RequestParser::fail(RequestFault f) {
  fault_ = f;
  status_ = Status::Failed;
  return status_;
}

RequestParser::Status RequestParser::parse(std::string_view data) {
  if (status_ != Status::NeedMore) return status_;
  // Bytes past the limit are never looked at, so a line ending beyond it is too long.
  std::string_view visible = data.substr(0, kMaxHeadBytes);
  for (;;) {
    const void* nl =
        pos_ < visible.size() ? memchr(visible.data() + pos_, '\n', visible.size() - pos_) : nullptr;
    if (nl == nullptr) {
      return data.size() >= kMaxHeadBytes ? fail(RequestFault::HeadTooLarge) : Status::NeedMore;
    }
    size_t end = static_cast<size_t>(static_cast<const char*>(nl) - visible.data());
    std::string_view line = visible.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!haveRequestLine_) {
      // Empty lines before the request line are tolerated (RFC 9112 section 2.2).
      if (line.empty()) continue;
      if (!parseRequestLine(line)) return fail(RequestFault::Malformed);
      haveRequestLine_ = true;
      continue;
    }
    if (line.empty()) {
      consumed_ = pos_;
      return finish();
    }
    if (!parseHeaderLine(line)) return fail(RequestFault::Malformed);
  }
}

// request-line = method SP request-target SP HTTP-version
bool RequestParser::parseRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view rest = line.substr(sp1 + 1);
  size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return false;
  std::string_view target = rest.substr(0, sp2);
  std::string_view version = rest.substr(sp2 + 1);
  if (!isToken(method) || !parseVersion(version, major_, minor_)) return false;
  Request& r = head_.request;
  r.method.assign(method);
  return parseTarget(target, r);
}

// field-line = field-name ":" OWS field-value OWS
// A line folded onto the one before (obs-fold) is refused.
bool RequestParser::parseHeaderLine(std::string_view line) {
  if (line[0] == ' ' || line[0] == '\t') return false;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimOws(line.substr(colon + 1));
  if (!isToken(name)) {
    if (!fieldFault_) fieldFault_ = RequestFault::InvalidHeaderName;
    return true;
  }
  for (char c : value) {
    if (isControl(c) && c != '\t') {
      if (!fieldFault_) fieldFault_ = RequestFault::InvalidHeaderValue;
      break;
    }
  }
  Headers& headers = head_.request.headers;
  const size_t index = headers.fields().size();
  HeaderField& field = headers.addField(name, value);
  canonicalizeHeaderName(field.name);
  const std::string& canonical = field.name;
  switch (canonical.size()) {
    case 4:
      if (canonical == "Host") {
        if (hostCount_++ == 0) head_.request.host.assign(value);
      }
      break;
    case 6:
      if (canonical == "Expect" && !haveExpect_) {
        haveExpect_ = true;
        expectField_ = index;
      }
      break;
    case 10:
      if (canonical == "Connection") {
        connectionClose_ = connectionClose_ || listHasToken(value, "close");
        connectionKeepAlive_ = connectionKeepAlive_ || listHasToken(value, "keep-alive");
      }
      break;
    case 14:
      if (canonical == "Content-Length") {
        if (!haveContentLength_) {
          haveContentLength_ = true;
          contentLengthField_ = index;
        } else if (headers.fields()[contentLengthField_].value != value) {
          contentLengthsDiffer_ = true;
        }
      }
      break;
    case 17:
      if (canonical == "Transfer-Encoding" && transferEncodingCount_++ == 0) transferEncodingField_ = index;
      break;
    default:
      break;
  }
  return true;
}

RequestParser::Status RequestParser::finish() {
  Request& r = head_.request;
  const auto& fields = r.headers.fields();
  if (hostCount_ > 1) return fail(RequestFault::Malformed);
  const bool atLeast11 = major_ > 1 || (major_ == 1 && minor_ >= 1);
  // HTTP/1.0 knows no transfer codings; the field is ignored there.
  if (transferEncodingCount_ > 0 && atLeast11) {
    if (transferEncodingCount_ != 1 || !equalFold(fields[transferEncodingField_].value, "chunked")) {
      return fail(RequestFault::UnsupportedTransferEncoding);
    }
    head_.chunked = true;
    r.contentLength = -1;
  } else if (haveContentLength_) {
    if (contentLengthsDiffer_ || !parseContentLength(fields[contentLengthField_].value, r.contentLength)) {
      return fail(RequestFault::Malformed);
    }
  }
  head_.ambiguousBodyLength = transferEncodingCount_ > 0 && (haveContentLength_ || !atLeast11);
  if (major_ != 1) return fail(RequestFault::UnsupportedVersion);
  if (atLeast11 && hostCount_ == 0) return fail(RequestFault::MissingHost);
  if (hostCount_ == 1 && !isValidHost(r.host)) return fail(RequestFault::MalformedHost);
  if (fieldFault_) return fail(*fieldFault_);

  r.versionMinor = minor_ >= 1 ? 1 : 0;
  if (minor_ == 0) {
    head_.wantsKeepAlive10 = connectionKeepAlive_ && !connectionClose_;
    head_.wantsClose = !head_.wantsKeepAlive10;
  } else {
    head_.wantsClose = connectionClose_;
  }
  if (haveExpect_) {
    std::string_view expect = fields[expectField_].value;
    head_.expectContinue = listHasToken(expect, "100-continue");
    head_.expectOther = !head_.expectContinue && !expect.empty();
  }
  status_ = Status::Done;
  return status_;
}

}  // namespace pb::http
