// The router's path cleaning and percent-decoding. Checks: a cleaned path is
// rooted, holds no empty, "." or ".." segment and is its own clean form;
// escaping a decoded path decodes back to it and cleaning commutes with that
// escaping; and a request sent with any target either reaches a handler with a
// clean escaped path or is redirected to a target that routes without a
// further clean-up redirect (no redirect loops).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "front/http/path_escape.h"
#include "front/http/request_parser.h"
#include "front/http/router.h"

using namespace pb::http;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

void checkClean(std::string_view in, const std::string& clean) {
  check(!clean.empty() && clean[0] == '/', "clean path is rooted");
  check(cleanUrlPath(clean) == clean, "cleaning is idempotent");
  const bool trailing = !in.empty() && in.back() == '/';
  check(clean == "/" || (clean.back() == '/') == trailing, "trailing slash kept, nothing else added");
  std::string_view rest(clean);
  rest.remove_prefix(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    check(seg != "." && seg != "..", "no dot segment");
    check(!seg.empty(), "no empty segment");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

// A writer that only remembers the status and the Location.
class Capture final : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view) override {
    writeHeader(200);
    return true;
  }
  bool writeBuffer(std::string&&) override { return write({}); }
  bool writeShared(std::shared_ptr<const std::string>) override { return write({}); }
  bool sendFile(int, int64_t, int64_t) override { return true; }
  void closeFile(int) override {}
  void stream(std::shared_ptr<StreamSource>) override { writeHeader(200); }
  Headers headers;
  int status = 0;
};

struct Outcome {
  int status = 0;
  std::string location;
  std::string handledEscaped;  // the escaped path a handler saw
  bool parsed = false;
};

Outcome route(const Router& router, std::string* seen, std::string_view target) {
  Outcome o;
  RequestParser p;
  const std::string head = "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  if (p.parse(head) != RequestParser::Status::Done) return o;
  o.parsed = true;
  seen->clear();
  Capture w;
  router.serve(w, p.head().request);
  o.status = w.status;
  o.handledEscaped = *seen;
  if (w.status == 301) o.location = std::string(w.headers.get("Location").value_or(""));
  return o;
}

Router makeRouter(std::string* seen) {
  Router r;
  for (const char* pattern : {"/", "/state", "/action", "/renders/"}) {
    r.handle(pattern, [seen](ResponseWriter& w, const Request& req) {
      *seen = req.escapedPath();
      w.writeHeader(200);
    });
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string seen;
  static const Router router = makeRouter(&seen);
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The bytes as a decoded path.
  const std::string clean = cleanUrlPath(in);
  checkClean(in, clean);
  const std::string escaped = escapePath(in);
  check(isValidEscapedPath(escaped), "escaping gives a valid escaped path");
  check(isCanonicalEscape(escaped, in), "escaping is canonical");
  check(isCanonicalEscape(in, in) == (escaped == in),
        "the input as its own escape is canonical only when unchanged");
  check(escapesToItself(in) == (escaped == in), "escapesToItself tells an unchanged escape");
  std::string decoded;
  check(unescapePath(escaped, decoded) && decoded == in, "escaping round-trips");
  std::string cleanDecoded;
  check(unescapePath(cleanUrlPath(escaped), cleanDecoded) && cleanDecoded == clean,
        "cleaning commutes with escaping");

  // The bytes as a request target.
  Outcome first = route(router, &seen, in);
  if (!first.parsed) return 0;
  if (first.status == 200) {
    check(cleanUrlPath(seen) == seen, "handlers see clean paths");
    checkClean(seen, seen);
  }
  if (first.status == 301) {
    check(!first.location.empty() && first.location[0] == '/', "redirect to a path");
    Outcome second = route(router, &seen, first.location);
    check(second.parsed, "the redirect target is a valid request target");
    if (second.status == 301) {
      // Only the slash added to a subtree pattern may follow a clean-up.
      Outcome third = route(router, &seen, second.location);
      check(third.parsed && third.status != 301, "redirects end after two steps");
    }
  }
  return 0;
}
