#include "front/http/chunked.h"

#include <pagebridge/base/hex.h>

#include <algorithm>

#include "front/http/token.h"

namespace pb::http {
namespace {

// Limits on what carries no data: a chunk-size line and the whole trailer section.
constexpr size_t kMaxSizeLine = 4096;
constexpr size_t kMaxTrailer = 65536;

}  // namespace

ChunkedDecoder::State ChunkedDecoder::state() const {
  switch (phase_) {
    case Phase::Done:
      return State::Done;
    case Phase::Failed:
      return State::Failed;
    default:
      return State::NeedMore;
  }
}

// chunked-body   = *chunk last-chunk trailer-section CRLF
// chunk          = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
// chunk-size     = 1*HEXDIG            (at most 2^63 - 1)
// last-chunk     = 1*("0") [ chunk-ext ] CRLF
// chunk-ext      = *( BWS ";" ... )    (taken as any bytes but CTL up to CRLF)
// trailer-section = *( field-line CRLF )  (skipped, no CTL but HTAB)
// Line ends must be CRLF here: a lone LF in a body is a smuggling risk.
ChunkedDecoder::State ChunkedDecoder::feed(std::string_view in, size_t* used, std::string* out) {
  size_t i = 0;
  auto failAt = [&] {
    phase_ = Phase::Failed;
    *used = i;
    return State::Failed;
  };
  while (i < in.size()) {
    if (phase_ == Phase::Done || phase_ == Phase::Failed) break;
    if (phase_ == Phase::Data) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(size_, in.size() - i));
      if (out) out->append(in.substr(i, take));
      i += take;
      size_ -= take;
      data_ += take;
      if (size_ == 0) phase_ = Phase::DataCr;
      continue;
    }
    const char c = in[i++];
    switch (phase_) {
      case Phase::Size:
      case Phase::SizeBlank:
      case Phase::Extension:
        if (++lineBytes_ > kMaxSizeLine) return failAt();
        if (phase_ == Phase::Size) {
          int d = hexValue(c);
          if (d >= 0) {
            if (size_ > (uint64_t{INT64_MAX} >> 4)) return failAt();
            size_ = size_ * 16 + static_cast<uint64_t>(d);
            ++digits_;
            break;
          }
          if (digits_ == 0) return failAt();
        }
        if (c == '\r') {
          phase_ = Phase::SizeLf;
        } else if (phase_ == Phase::Extension) {
          if (isControl(c) && c != '\t') return failAt();
        } else if (c == ';') {
          phase_ = Phase::Extension;
        } else if (c == ' ' || c == '\t') {
          phase_ = Phase::SizeBlank;
        } else {
          return failAt();
        }
        break;
      case Phase::SizeLf:
        if (c != '\n') return failAt();
        phase_ = size_ == 0 ? Phase::TrailerStart : Phase::Data;
        break;
      case Phase::DataCr:
        if (c != '\r') return failAt();
        phase_ = Phase::DataLf;
        break;
      case Phase::DataLf:
        if (c != '\n') return failAt();
        phase_ = Phase::Size;
        size_ = 0;
        digits_ = 0;
        lineBytes_ = 0;
        break;
      case Phase::TrailerStart:
      case Phase::Trailer:
        if (++trailerBytes_ > kMaxTrailer) return failAt();
        if (c == '\r') {
          phase_ = phase_ == Phase::TrailerStart ? Phase::EndLf : Phase::TrailerLf;
        } else if (isControl(c) && c != '\t') {
          return failAt();
        } else {
          phase_ = Phase::Trailer;
        }
        break;
      case Phase::TrailerLf:
        if (c != '\n') return failAt();
        phase_ = Phase::TrailerStart;
        break;
      case Phase::EndLf:
        if (c != '\n') return failAt();
        phase_ = Phase::Done;
        break;
      default:
        break;
    }
  }
  *used = i;
  return state();
}

}  // namespace pb::http
