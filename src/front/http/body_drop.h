// Drops a request body that no handler reads, against the one limit on what the
// server reads for nothing: a body longer than that is not read on, and the
// connection closes after the answer instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "front/http/chunked.h"

namespace pb::http {

// The most body bytes dropped so that the connection can carry the next
// request; one byte more (seen in a declared length, or read from a chunked
// body) and it closes. It is 256 KiB and one byte: a reader that allows 256 KiB
// reads one byte past them to learn whether the body goes on, so a body that
// ends on that byte has been read whole and still keeps the connection.
inline constexpr uint64_t kMaxDroppedBody = 256 * 1024 + 1;
// The same for an OPTIONS * request.
inline constexpr uint64_t kMaxOptionsBody = 4096;

class BodyDropper {
 public:
  enum class Outcome {
    Pending,   // more body bytes are due
    Complete,  // the whole body is gone; the next bytes are the next request
    TooLarge,  // longer than the limit: not read on
    Broken,    // malformed chunked coding, or the client left mid-body
  };

  BodyDropper() = default;
  // A body of `length` bytes (chunked when `chunked`), dropped up to `limit` bytes.
  BodyDropper(bool chunked, uint64_t length, uint64_t limit);

  // Takes body bytes from the start of `in`; returns how many it used.
  size_t drop(std::string_view in);
  // The client will send nothing more.
  void inputEnded();
  Outcome outcome() const { return outcome_; }

 private:
  bool chunked_ = false;
  uint64_t remaining_ = 0;  // declared bytes not yet dropped
  uint64_t limit_ = 0;
  ChunkedDecoder decoder_;
  Outcome outcome_ = Outcome::Complete;
};

}  // namespace pb::http
