// Chunked bodies decode the same whole, split or byte by byte; and any data
// cut into chunks decodes back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "front/http/chunked.h"

using pb::http::ChunkedDecoder;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

struct Outcome {
  ChunkedDecoder::State state;
  size_t used = 0;
  std::string data;
  bool operator==(const Outcome& o) const { return state == o.state && used == o.used && data == o.data; }
};

// Feeds `in` cut at the given step (0: whole).
Outcome decode(std::string_view in, size_t step) {
  ChunkedDecoder d;
  Outcome o{ChunkedDecoder::State::NeedMore};
  size_t at = 0;
  do {
    size_t n = step == 0 ? in.size() - at : std::min(step, in.size() - at);
    size_t used = 0;
    o.state = d.feed(in.substr(at, n), &used, &o.data);
    check(used <= n, "uses no more than given");
    check(o.state != ChunkedDecoder::State::NeedMore || used == n, "takes everything while it needs more");
    o.used += used;
    at += n;
  } while (o.state == ChunkedDecoder::State::NeedMore && at < in.size());
  check(d.dataBytes() == o.data.size(), "counts what it decodes");
  check(o.data.size() <= o.used, "data comes from the input");
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const Outcome whole = decode(in, 0);
  check(decode(in, 1) == whole, "byte by byte agrees");
  check(decode(in, size / 3 + 1) == whole, "in thirds agrees");

  // The input as data, cut into chunks whose sizes come from its own bytes.
  std::string encoded;
  size_t at = 0;
  while (at < size) {
    size_t n = std::min<size_t>(size - at, 1 + data[at] % 64);
    char line[32];
    snprintf(line, sizeof line, size % 2 ? "%zx\r\n" : "%zX;ext=1\r\n", n);
    encoded.append(line).append(in.substr(at, n)).append("\r\n");
    at += n;
  }
  encoded.append("0\r\nTrailer: x\r\n\r\nNEXT");
  Outcome round = decode(encoded, 7);
  check(round.state == ChunkedDecoder::State::Done, "encoded body ends");
  check(round.data == in, "round trip");
  check(round.used == encoded.size() - 4, "stops at the body's end");
  return 0;
}
