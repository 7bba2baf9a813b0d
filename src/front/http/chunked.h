// Decoder of the chunked transfer coding of a request body (RFC 9112 section 7.1),
// fed with whatever bytes have arrived. The server only drops request bodies, so
// the decoder can count the data without copying it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pb::http {

class ChunkedDecoder {
 public:
  enum class State { NeedMore, Done, Failed };

  // Decodes from the start of `in`, which continues where the previous call's
  // input ended. `*used` gets the number of bytes taken: all of `in` unless the
  // body ended (Done: the bytes after it belong to the next request) or was
  // malformed. Data bytes are appended to `out` when it is not null.
  State feed(std::string_view in, size_t* used, std::string* out = nullptr);

  // Data bytes decoded so far.
  uint64_t dataBytes() const { return data_; }
  State state() const;

 private:
  enum class Phase {
    Size,
    SizeBlank,
    Extension,
    SizeLf,
    Data,
    DataCr,
    DataLf,
    TrailerStart,
    Trailer,
    TrailerLf,
    EndLf,
    Done,
    Failed
  };
  Phase phase_ = Phase::Size;
  uint64_t size_ = 0;  // of the chunk being read; then what is left of its data
  int digits_ = 0;
  size_t lineBytes_ = 0;     // of the chunk-size line so far
  size_t trailerBytes_ = 0;  // of the trailer section so far
  uint64_t data_ = 0;
};

}  // namespace pb::http
