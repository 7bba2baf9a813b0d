// Every input yields a request, a wish for more bytes, or one of the fixed
// answers; feeding the bytes in two pieces agrees with feeding them whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "front/http/path_escape.h"
#include "front/http/request_parser.h"
#include "front/http/token.h"

using namespace pb::http;

namespace {

// Aborts rather than returning an error: libFuzzer treats the abort as a crash and keeps the input
// that led to it.
void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

// Flattens a parse result into one string, so that two runs are compared with a single ==. The
// head is read only for Done; a refusal is represented by its answer text. The flags after
// contentLength need no separators because each is one digit: length 12 with all five flags off
// gives "1200000". consumed() is included, so agreeing runs must also stop at the same byte.
std::string describe(RequestParser& p, RequestParser::Status st) {
  if (st == RequestParser::Status::NeedMore) return "need more";
  if (st == RequestParser::Status::Failed) return std::string(refusalAnswer(p.fault()));
  const RequestHead& h = p.head();
  const Request& r = h.request;
  std::string s = r.method + '\0' + r.target + '\0' + r.path + '\0' + r.rawPath + '\0' + r.query + '\0' +
                  std::to_string(r.hasQuery) + std::to_string(r.versionMinor) + '\0' + r.host + '\0' +
                  std::to_string(r.contentLength) + std::to_string(h.chunked) + std::to_string(h.wantsClose) +
                  std::to_string(h.wantsKeepAlive10) + std::to_string(h.expectContinue) +
                  std::to_string(h.expectOther) + '\0' + std::to_string(p.consumed());
  for (const auto& f : r.headers.fields()) s += '\0' + f.name + ':' + f.value;
  return s;
}

// The second call passes the whole input again, not just the rest: parse expects everything
// received so far. If the first piece already settles the outcome, the remainder is not offered,
// and that outcome must still match the whole parse.
std::string parseSplit(std::string_view in, size_t k) {
  RequestParser p;
  RequestParser::Status st = p.parse(in.substr(0, k));
  if (st == RequestParser::Status::NeedMore) st = p.parse(in);
  return describe(p, st);
}

// Call only after Done, since it reads the parsed head. Taking `head` before checking consumed()
// is harmless, as substr clamps a count beyond the end.
void checkRequest(std::string_view in, RequestParser& p) {
  const RequestHead& h = p.head();
  const Request& r = h.request;
  std::string_view head = in.substr(0, p.consumed());
  check(p.consumed() <= in.size() && p.consumed() <= kMaxHeadBytes, "head within input and limit");
  // A bare LF counts as a line end, so both "\n\n" and "\n\r\n" may close the head. The size tests
  // come first to keep the indexing in bounds.
  check(head.size() >= 2 && head.back() == '\n' &&
            (head[head.size() - 2] == '\n' || (head.size() >= 3 && head.substr(head.size() - 3) == "\n\r\n")),
        "head ends with an empty line");
  check(isToken(r.method), "method is a token");
  check(r.target == "*" || (!r.target.empty() && r.target[0] == '/'), "origin form or asterisk");
  for (char c : r.target) check(!isControl(c), "no control bytes in target");
  check(r.versionMinor == 0 || r.versionMinor == 1, "minor version");
  // The asterisk form has no path to decode. Otherwise the query is cut off before unescaping:
  // "/a%20b?x" must give the path "/a b". With no '?', find returns npos and substr takes the
  // whole target.
  if (r.target != "*") {
    std::string_view escaped = std::string_view(r.target).substr(0, r.target.find('?'));
    std::string decoded;
    check(unescapePath(escaped, decoded) && decoded == r.path, "path is the decoded target");
    check(r.hasQuery == (r.target.find('?') != std::string::npos), "query flag");
    if (!r.rawPath.empty()) {
      check(r.rawPath == escaped && !isCanonicalEscape(r.rawPath, r.path) && isValidEscapedPath(r.rawPath),
            "raw path kept only when it says something");
    }
  }
  // A contentLength of -1 stands for chunked and nothing else; a request of any other kind has a
  // length of 0 or more.
  check(h.chunked == (r.contentLength == -1) && r.contentLength >= -1, "body length");
  check(!(h.expectContinue && h.expectOther), "one kind of expectation");
  if (r.versionMinor == 1) check(r.headers.has("Host"), "HTTP/1.1 has a Host");
  // The head alone parses the same: what follows it plays no part.
  RequestParser alone;
  check(alone.parse(head) == RequestParser::Status::Done &&
            describe(alone, RequestParser::Status::Done) == describe(p, RequestParser::Status::Done),
        "head parses alone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  RequestParser p;
  RequestParser::Status st = p.parse(in);
  const std::string whole = describe(p, st);
  switch (st) {
    case RequestParser::Status::NeedMore:
      // At kMaxHeadBytes the parser must have decided, or a client could make it wait for more
      // bytes without end.
      check(size < kMaxHeadBytes, "need more only below the limit");
      break;
    case RequestParser::Status::Done:
      checkRequest(in, p);
      break;
    case RequestParser::Status::Failed: {
      std::string_view a = refusalAnswer(p.fault());
      check(a.substr(0, 9) == "HTTP/1.1 " &&
                a.find("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n") !=
                    std::string_view::npos,
            "fixed answer form");
      break;
    }
  }
  // Cuts in the middle, at a place picked by the first byte, and before the last byte. A 9-byte
  // input starting with 'G' (71) is cut at 4, 71 % 10 = 1 and 8. The modulus is size + 1, so an
  // empty or a complete first piece can occur too. The size tests keep an empty input from reading
  // data[0] or wrapping size - 1.
  for (size_t k : {size / 2, size > 0 ? static_cast<size_t>(data[0]) % (size + 1) : size_t{0},
                   size > 0 ? size - 1 : 0}) {
    check(parseSplit(in, k) == whole, "split feeding agrees with whole feeding");
  }
  return 0;
}
