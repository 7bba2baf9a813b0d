// The protocol of one connection answers the same bytes, and ends or not alike,
// whatever pieces the client's bytes arrive in; nothing it is fed makes it
// crash, loop or send after it has decided to end.
#include <sys/uio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "front/http/protocol.h"

using namespace pb::http;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

// Answers with the target, so that pipelined answers show which request they belong to;
// "/big" gets a chunked answer.
void echo(ResponseWriter& w, const Request& r) {
  if (r.path == "/big") {
    w.write(std::string(3000, 'b'));
    return;
  }
  w.write(r.target);
}

struct Outcome {
  std::string sent;
  ConnectionEnd end;
};

void drain(OutputQueue& out, std::string& sent) {
  iovec pieces[8];
  while (int n = out.gather(pieces, 8)) {
    size_t total = 0;
    for (int i = 0; i < n; ++i) {
      sent.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
      total += pieces[i].iov_len;
    }
    out.consume(total);
  }
  check(out.empty(), "only bytes are queued");
}

// Feeds `in` in pieces of `step` bytes (0: whole).
Outcome serve(std::string_view in, size_t step) {
  static const Handler handler = echo;
  ServerProtocol p(handler, "127.0.0.1:1", 1);
  Outcome o;
  size_t at = 0;
  while (at < in.size() && p.wantsInput()) {
    size_t room = 0;
    char* space = p.inputSpace(&room);
    size_t n = std::min({room, in.size() - at, step == 0 ? in.size() : step});
    std::memcpy(space, in.data() + at, n);
    p.received(n);
    at += n;
    p.advance();
    drain(p.output(), o.sent);
    while (p.hasWork()) {
      p.advance();
      drain(p.output(), o.sent);
    }
  }
  if (p.wantsInput()) p.inputEnded();
  p.advance();
  drain(p.output(), o.sent);
  o.end = p.end();
  return o;
}

// Date values change from second to second; blank them.
std::string withoutDates(std::string s) {
  for (size_t at = 0; (at = s.find("Date: ", at)) != std::string::npos; at += 6) {
    size_t end = s.find("\r\n", at);
    if (end == std::string::npos) break;
    for (size_t i = at + 6; i < end; ++i) s[i] = '-';
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const Outcome whole = serve(in, 0);
  for (size_t step : {1, 7, 64}) {
    const Outcome split = serve(in, step);
    check(withoutDates(split.sent) == withoutDates(whole.sent), "the same answers however the bytes are cut");
    // Whether a close lingers may depend on how much of a body had come; that it closes may not.
    check((split.end == ConnectionEnd::Open) == (whole.end == ConnectionEnd::Open),
          "ends however the bytes are cut");
  }
  return 0;
}
