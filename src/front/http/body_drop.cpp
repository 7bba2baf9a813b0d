/*
 * Discards a request body piece by piece as input arrives; once the outcome leaves Pending,
 * further input is left untouched.
 */
#include "front/http/body_drop.h"

#include <algorithm>

namespace pb::http {

BodyDropper::BodyDropper(bool chunked, uint64_t length, uint64_t limit)
    : chunked_(chunked), remaining_(chunked ? 0 : length), limit_(limit) {
  if (!chunked && length == 0) {
    outcome_ = Outcome::Complete;
  } else if (!chunked && length > limit) {
    // A declared length is judged before any byte is dropped: with limit 4096, 4096 stays Pending
    // and 4097 is TooLarge.
    outcome_ = Outcome::TooLarge;
  } else {
    outcome_ = Outcome::Pending;
  }
}

size_t BodyDropper::drop(std::string_view in) {
  if (outcome_ != Outcome::Pending || in.empty()) return 0;
  if (!chunked_) {
    // Bytes past the declared length stay in `in`, since they belong to the next request.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
    remaining_ -= take;
    if (remaining_ == 0) outcome_ = Outcome::Complete;
    return take;
  }
  size_t used = 0;
  ChunkedDecoder::State st = decoder_.feed(in, &used);
  // Tested before Done, so a chunked body that ends in this call but exceeds the limit is still
  // TooLarge.
  if (decoder_.dataBytes() > limit_) {
    outcome_ = Outcome::TooLarge;
  } else if (st == ChunkedDecoder::State::Done) {
    outcome_ = Outcome::Complete;
  } else if (st == ChunkedDecoder::State::Failed) {
    outcome_ = Outcome::Broken;
  }
  return used;
}

void BodyDropper::inputEnded() {
  if (outcome_ == Outcome::Pending) outcome_ = Outcome::Broken;
}

}  // namespace pb::http
