#include "front/http/response_writer.h"

#include <pagebridge/base/file.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "front/http/http_date.h"
#include "front/http/sniff.h"
#include "front/http/status.h"
#include "front/http/token.h"
#include "process/log.h"

namespace pb::http {
namespace {

constexpr size_t kSniffBytes = kSniffLength;
// File bodies up to this size are read and sent with their head; larger ones go by sendfile.
constexpr size_t kSmallFileBodyBytes = 16 * 1024;
// Shared bodies shorter than this are copied beside the head instead.
constexpr size_t kSharedBodyLeastBytes = 4096;

constexpr std::array<char, 256> kUpper = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return t;
}();
constexpr std::array<char, 256> kLower = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}();

// What a field name is on the way out: left out, written as it is, or cased first.
enum class NameShape { NotToken, Canonical, NeedsCasing };

// kNameStep[(after a hyphen or at the start ? 256 : 0) + character]: what the
// character says of the name, one table step per character.
constexpr uint8_t kNotTokenBit = 1, kWrongCaseBit = 2, kHyphenBit = 4;
constexpr std::array<uint8_t, 512> kNameStep = [] {
  std::array<uint8_t, 512> t{};
  for (int afterHyphen = 0; afterHyphen < 2; ++afterHyphen) {
    for (int c = 0; c < 256; ++c) {
      const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
      t[afterHyphen * 256 + c] = static_cast<uint8_t>((kTokenChars[c] ? 0 : kNotTokenBit) |
                                                      ((afterHyphen ? lower : upper) ? kWrongCaseBit : 0) |
                                                      (c == '-' ? kHyphenBit : 0));
    }
  }
  return t;
}();

// One walk for both questions a name raises on every answer.
NameShape nameShape(std::string_view n) {
  if (n.empty()) return NameShape::NotToken;
  unsigned seen = 0;
  unsigned afterHyphen = 1;
  for (char c : n) {
    const unsigned step = kNameStep[(afterHyphen << 8) | static_cast<unsigned char>(c)];
    seen |= step;
    afterHyphen = step >> 2;
  }
  if (seen & kNotTokenBit) return NameShape::NotToken;
  return (seen & kWrongCaseBit) ? NameShape::NeedsCasing : NameShape::Canonical;
}

// The head's text, written into a string sized beforehand for the longest it
// can be, so that no piece has to look for room.
class HeadText {
 public:
  HeadText(std::string& out, size_t bound) : out_(out) {
    out.resize(bound);
    p_ = out.data();
  }
  void put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // At most 20 characters.
  void number(int64_t v) { p_ = std::to_chars(p_, p_ + 20, v).ptr; }
  // A name as it goes on the wire: "content-type" becomes "Content-Type".
  void name(std::string_view n, NameShape shape) {
    if (shape == NameShape::Canonical) return put(n);
    bool upper = true;
    for (char c : n) {
      *p_++ = upper ? kUpper[static_cast<unsigned char>(c)] : kLower[static_cast<unsigned char>(c)];
      upper = c == '-';
    }
  }
  // A handler's value on the wire: line breaks would end the field, so they
  // become spaces; surrounding blanks go.
  void value(std::string_view v) {
    v = trimOws(v);
    char* from = p_;
    put(v);
    // Values almost never hold a line break: look for one with memchr before walking the bytes.
    if (memchr(v.data(), '\r', v.size()) == nullptr && memchr(v.data(), '\n', v.size()) == nullptr) return;
    for (char* q = from; q < p_; ++q) {
      if (*q == '\r' || *q == '\n') *q = ' ';
    }
    while (p_ > from && (p_[-1] == ' ' || p_[-1] == '\t')) --p_;
  }
  void field(std::string_view n, std::string_view v) {
    put(n);
    put(": ");
    value(v);
    put("\r\n");
  }
  void finish() { out_.resize(static_cast<size_t>(p_ - out_.data())); }

 private:
  std::string& out_;
  char* p_;
};

// Room for a field in HeadText: name, ": ", value and CRLF.
size_t fieldRoom(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}

// The handler's fields sorted by name (stable, so repeated names keep their
// order); fields whose name is not a token are left out.
void putSortedFields(HeadText& out, const Headers& h) {
  const auto& fields = h.fields();
  struct Named {
    const HeaderField* field;
    NameShape shape;
  };
  Named stack[32];
  std::vector<Named> heap;
  Named* order = stack;
  if (fields.size() > std::size(stack)) {
    heap.resize(fields.size());
    order = heap.data();
  }
  size_t n = 0;
  for (const auto& f : fields) {
    const NameShape shape = nameShape(f.name);
    if (shape == NameShape::NotToken) continue;
    size_t j = n++;
    while (j > 0 && order[j - 1].field->name > f.name) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = {&f, shape};
  }
  for (size_t i = 0; i < n; ++i) {
    // Names are canonical already when handlers keep to the Headers contract.
    out.name(order[i].field->name, order[i].shape);
    out.put(": ");
    out.value(order[i].field->value);
    out.put("\r\n");
  }
}

// At most 32 characters beside the reason phrase.
void putStatusLine(HeadText& out, bool is11, int code) {
  out.put(is11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  std::string_view reason = reasonPhrase(code);
  if (!reason.empty()) {
    out.number(code);
    out.put(" ");
    out.put(reason);
  } else {
    out.number(code);
    out.put(" status code ");
    out.number(code);
  }
  out.put("\r\n");
}

}  // namespace

namespace {

// The serving thread's header storage, emptied for a new response: `which` 0 for
// the live fields, 1 for the frozen copy.
Headers& threadHeaders(int which) {
  thread_local Headers h[2];
  h[which].clear();
  return h[which];
}

// The serving thread's room for a response head, reused from response to response.
std::string& threadHeadText() {
  thread_local std::string text;
  return text;
}

}  // namespace

ServerResponse::ServerResponse(OutputQueue& out, const ExchangeState& exchange)
    : out_(out),
      exchange_(exchange),
      isHead_(exchange.head.request.method == "HEAD"),
      is11_(exchange.head.request.versionMinor >= 1),
      headers_(threadHeaders(0)),
      frozenOut_(threadHeaders(1)),
      head_(threadHeadText()) {}

void ServerResponse::writeHeader(int status) {
  if (wroteHeader_) return;
  if (status < 100 || status > 999) {
    stdLogf("http: invalid WriteHeader code %d", status);
    status = 500;
  }
  wroteHeader_ = true;
  status_ = status;
  if (auto cl = headers_.get("Content-Length")) {
    int64_t v = -1;
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    if (ec == std::errc() && end == cl->data() + cl->size() && v >= 0) {
      contentLength_ = v;
    } else {
      stdLogf("http: invalid Content-Length of %s", quote(*cl).c_str());
      headers_.remove("Content-Length");
    }
  }
}

bool ServerResponse::write(std::string_view bytes) {
  if (!wroteHeader_) writeHeader(200);
  if (bytes.empty()) return !broken_;
  if (!bodyAllowedForStatus(status_) || stream_) return false;
  // Bytes beyond the declared length are refused, not counted: those sent still frame correctly.
  if (contentLength_ != -1 && written_ + static_cast<int64_t>(bytes.size()) > contentLength_) return false;
  written_ += static_cast<int64_t>(bytes.size());
  if (broken_) return false;
  if (buffered_ + bytes.size() <= sizeof buf_) {
    std::memcpy(buf_ + buffered_, bytes.data(), bytes.size());
    buffered_ += bytes.size();
    return true;
  }
  flush(bytes, false);
  return true;
}

bool ServerResponse::admitWhole(size_t bytes) {
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowedForStatus(status_) || stream_) return false;
  if (contentLength_ != -1 && written_ + static_cast<int64_t>(bytes) > contentLength_) return false;
  written_ += static_cast<int64_t>(bytes);
  return !broken_;
}

bool ServerResponse::writeBuffer(std::string&& bytes) {
  if (bytes.size() <= sizeof buf_ - buffered_ || isHead_) return write(bytes);
  if (!admitWhole(bytes.size())) return false;
  flush(bytes, false, &bytes);
  return true;
}

bool ServerResponse::writeShared(std::shared_ptr<const std::string> bytes) {
  // A few kilobytes cost less copied beside the head than sent as a piece of their own.
  if (bytes->size() < kSharedBodyLeastBytes || chunking_ || isHead_) return write(*bytes);
  if (!admitWhole(bytes->size())) return false;
  flush(*bytes, false, nullptr, &bytes);
  return true;
}

bool ServerResponse::sendFile(int fd, int64_t offset, int64_t count) {
  if (!wroteHeader_) writeHeader(200);
  if (count <= 0) return count == 0;
  if (!bodyAllowedForStatus(status_) || broken_ || stream_) return false;
  if (!headSent_ && !headers_.has("Content-Type") && written_ < static_cast<int64_t>(kSniffBytes)) {
    // The type is judged from the body's start, so that much goes through the buffer.
    char start[kSniffBytes];
    size_t want = static_cast<size_t>(std::min<int64_t>(count, kSniffBytes));
    Result<size_t> read = readAt(fd, offset, start, want);
    if (!read) return false;
    const size_t got = read.value();
    if (!write(std::string_view(start, got))) return false;
    if (got < want) return false;
    offset += static_cast<int64_t>(got);
    count -= static_cast<int64_t>(got);
    if (count == 0) return true;
  }
  if (contentLength_ != -1 && written_ + count > contentLength_) return false;
  written_ += count;
  if (!isHead_ && !chunking_ && count <= static_cast<int64_t>(kSmallFileBodyBytes)) {
    // A small body costs less copied beside the head than spliced by sendfile.
    char copy[kSmallFileBodyBytes];
    Result<size_t> got = readAt(fd, offset, copy, static_cast<size_t>(count));
    if (got && got.value() == static_cast<size_t>(count)) {
      flush(std::string_view(copy, got.value()), false);
      return true;
    }
  }
  flush({}, false);
  if (isHead_) return true;
  Result<FileInfo> info = fileInfoOf(fd);
  if (!info || (info.value().regular && info.value().size < offset + count)) {
    // The promised bytes are not there: the answer cannot be framed, and nothing may follow it.
    broken_ = true;
    return false;
  }
  if (chunking_) appendChunkLine(static_cast<size_t>(count));
  out_.appendFile(fd, offset, count);
  pendingCrlf_ = chunking_;
  return true;
}

void ServerResponse::stream(std::shared_ptr<StreamSource> source) {
  if (!wroteHeader_) writeHeader(200);
  flush({}, false);
  if (!isHead_ && bodyAllowedForStatus(status_) && !broken_) stream_ = std::move(source);
}

void ServerResponse::finish() {
  handlerDone_ = true;
  if (!wroteHeader_) writeHeader(200);
  if (broken_ || stream_) return;
  flush({}, true);
}

void ServerResponse::appendPendingCrlf() {
  if (!pendingCrlf_) return;
  out_.append("\r\n");
  pendingCrlf_ = false;
}

void ServerResponse::appendChunkLine(size_t length) {
  char line[24];
  auto r = std::to_chars(line, line + 16, length, 16);
  r.ptr[0] = '\r';
  r.ptr[1] = '\n';
  out_.append(std::string_view(line, static_cast<size_t>(r.ptr + 2 - line)));
}

void ServerResponse::flush(std::string_view extra, bool last, std::string* owned,
                           std::shared_ptr<const std::string>* shared) {
  const size_t length = buffered_ + extra.size();
  if (!headSent_) {
    headSent_ = true;
    std::string_view first(buf_, buffered_);
    char joined[kSniffBytes];
    if (buffered_ < kSniffBytes && !extra.empty()) {
      size_t take = std::min(kSniffBytes - buffered_, extra.size());
      std::memcpy(joined, buf_, buffered_);
      std::memcpy(joined + buffered_, extra.data(), take);
      first = std::string_view(joined, buffered_ + take);
    }
    buildHead(first, length);
    out_.append(head_);
  }
  appendPendingCrlf();
  // HEAD answers and bodiless statuses never chunk; their bytes are dropped here.
  const bool sendBody = !isHead_ && bodyAllowedForStatus(status_);
  if (sendBody && length > 0) {
    if (chunking_) appendChunkLine(length);
    if (buffered_ > 0) out_.append(std::string_view(buf_, buffered_));
    if (owned) {
      out_.appendBuffer(std::move(*owned));
    } else if (shared) {
      out_.appendShared(std::move(*shared));
    } else {
      out_.append(extra);
    }
    if (chunking_) out_.append("\r\n");
  }
  if (last && chunking_) out_.append("0\r\n\r\n");
  buffered_ = 0;
}

// Decides the framing and writes the head into head_.
// `firstBytes` is the start of the body (for the type), `length` the bytes
// about to go out with the head.
void ServerResponse::buildHead(std::string_view firstBytes, size_t length) {
  Headers& h = headers_;
  std::string_view te = h.get("Transfer-Encoding").value_or("");
  const bool hasTe = !te.empty();
  const bool bodyAllowed = bodyAllowedForStatus(status_);

  bool autoLength = false;
  if (handlerDone_ && !hasTe && bodyAllowed && !h.has("Content-Length") && (!isHead_ || length > 0)) {
    contentLength_ = static_cast<int64_t>(length);
    autoLength = true;
  }
  bool hasLength = contentLength_ != -1;
  if (hasLength && hasTe && te != "identity") {
    stdLogf("http: WriteHeader called with both Transfer-Encoding of %s and a Content-Length of %lld",
            quote(te).c_str(), static_cast<long long>(contentLength_));
    h.remove("Content-Length");
    hasLength = false;
  }

  const RequestHead& req = exchange_.head;
  KeepAliveFacts facts;
  facts.http11 = is11_;
  facts.wantsClose = req.wantsClose;
  facts.wantsKeepAlive10 = req.wantsKeepAlive10;
  facts.ambiguousBodyLength = req.ambiguousBodyLength;
  facts.closeForced = exchange_.closeForced;
  facts.handlerConnection = h.get("Connection");
  facts.requestHasBody = req.request.contentLength != 0 && exchange_.bodyDropped;
  facts.body = exchange_.body;
  facts.headOnly = isHead_;
  facts.bodyAllowed = bodyAllowed;
  facts.hasLength = hasLength;
  facts.identityCoding = te == "identity";
  keepAlive_ = decideKeepAlive(facts);
  if (keepAlive_.removeHandlerConnection) h.remove("Connection");

  std::string_view contentType;
  if (bodyAllowed) {
    if (!h.has("Content-Type") && !hasTe && firstBytes.size() > 0 &&
        h.get("Content-Encoding").value_or("").empty()) {
      contentType = sniffContentType(firstBytes);
    }
  } else {
    if (status_ == 304) h.remove("Content-Type");
    h.remove("Content-Length");
    h.remove("Transfer-Encoding");
  }

  std::string_view transferEncoding;
  if (isHead_ || !bodyAllowed || hasLength) {
    h.remove("Transfer-Encoding");
  } else if (is11_ && te != "identity") {
    chunking_ = true;
    transferEncoding = "chunked";
    if (te == "chunked") h.remove("Transfer-Encoding");
  } else {
    // HTTP/1.0 knows no chunks, and "identity" asks for none: the body ends with the connection.
    h.remove("Transfer-Encoding");
  }
  if (chunking_) h.remove("Content-Length");
  const std::string_view connection = keepAlive_.connectionField;

  // Status line, Date, Content-Length, Connection, Transfer-Encoding and the
  // blank line take at most 192 bytes beside the reason and the type.
  size_t bound = 192 + reasonPhrase(status_).size() + contentType.size();
  for (const auto& f : h.fields()) bound += fieldRoom(f.name, f.value);
  HeadText out(head_, bound);
  putStatusLine(out, is11_, status_);
  putSortedFields(out, h);
  if (!h.has("Date")) {
    out.put("Date: ");
    out.put(currentHttpDate());
    out.put("\r\n");
  }
  if (autoLength) {
    out.put("Content-Length: ");
    out.number(contentLength_);
    out.put("\r\n");
  }
  if (!contentType.empty()) out.field("Content-Type", contentType);
  if (!connection.empty()) out.field("Connection", connection);
  if (!transferEncoding.empty()) out.field("Transfer-Encoding", transferEncoding);
  out.put("\r\n");
  out.finish();
}

bool ServerResponse::reusable() const {
  if (broken_ || stream_) return false;
  // A body shorter than its declared length leaves the client waiting for bytes.
  const bool lengthKept =
      isHead_ || contentLength_ == -1 || !bodyAllowedForStatus(status_) || contentLength_ == written_;
  return keepsConnection(keepAlive_, lengthKept);
}

}  // namespace pb::http
