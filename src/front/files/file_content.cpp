/*
 * Answers a request with one file's bytes, whole or in ranges. The two public serving functions
 * wrap their source, an open file or a string in memory, in a pair of callbacks, and serveContent
 * does the rest for both. It settles preconditions first, then the Content-Type, then the Range
 * header, and only then writes status and body. Headers have to be set before the status goes out,
 * so a new one belongs ahead of the branch that calls writeHeader.
 */
#include "front/files/file_content.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "front/files/byte_range.h"
#include "front/files/content_type.h"
#include "front/files/multipart.h"
#include "front/files/preconditions.h"
#include "front/http/http_date.h"
#include "front/http/sniff.h"

namespace pb::files {
namespace {

// The file's first bytes for sniffing, as many as can be read, into `buf`.
std::string_view leadingBytes(NativeFile file, int64_t size, std::array<char, http::kSniffLength>& buf) {
  // Compared as int64_t before narrowing, so a size beyond size_t is not cut short. The view
  // returned points into `buf` and covers only what was read.
  const size_t want = size < static_cast<int64_t>(buf.size()) ? static_cast<size_t>(size) : buf.size();
  return {buf.data(), readFullyAt(file, 0, buf.data(), want)};
}

// A decimal number in `buf`, as a view of it.
std::string_view decimal(int64_t v, std::array<char, 24>& buf) {
  // An int64_t takes at most 20 characters with its sign, so 24 always suffice and the error code
  // needs no check.
  auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  return {buf.data(), static_cast<size_t>(end - buf.data())};
}

// The last position is inclusive: start 0 and length 500 of 1200 bytes give "bytes 0-499/1200".
// The length must be at least 1.
std::string contentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

}  // namespace

std::optional<int64_t> modificationTime(const FileInfo& info) {
  return modificationTime(info.modifiedSeconds, info.modifiedNanos);
}

std::optional<int64_t> modificationTime(int64_t seconds, int64_t nanos) {
  // Both parts must be zero: a time a few nanoseconds past the epoch still counts and is answered
  // as 0.
  if (seconds == 0 && nanos == 0) return std::nullopt;
  if (!http::representableAsHttpDate(seconds)) return std::nullopt;
  return seconds;
}

bool answerPreconditions(http::ResponseWriter& w, Precondition decided, std::optional<int64_t> modified) {
  // Set ahead of the switch, since two of its cases write the status at once; for proceed it stays
  // for the content that follows.
  if (modified) w.header().set("Last-Modified", http::httpDateText(*modified));
  switch (decided) {
    case Precondition::failed:
      w.writeHeader(412);
      return true;
    case Precondition::notModified:
      writeNotModified(w);
      return true;
    case Precondition::proceed:
      break;
  }
  return false;
}

namespace {

// The answer for content of `size` bytes; `leading(buf)` gives its first bytes
// for sniffing, `send(offset, length)` writes a part of it to `w`.
template <typename Leading, typename Send>
void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name, int64_t size,
                  std::optional<int64_t> modified, Leading leading, Send send) {
  // Coming first, this spares a 304 or 412 the sniffing read and the range parsing.
  if (answerPreconditions(w, evaluatePreconditions(r, modified), modified)) return;
  http::Headers& h = w.header();

  // A copy of a type already set: the header list may move while ranges are answered.
  std::string givenType;
  std::string_view type;
  if (auto given = h.get("Content-Type")) {
    givenType = *given;
    type = givenType;
  } else {
    type = typeByExtension(extensionOf(name));
    if (type.empty()) {
      std::array<char, http::kSniffLength> head;
      // `type` is used again for multipart answers, after `head` is gone, so the sniffed type must
      // not point into that buffer.
      type = http::sniffContentType(leading(head));
    }
    h.set("Content-Type", type);
  }

  // Left empty, this means the whole file with 200: no Range header, an If-Range that does not
  // hold, or ranges adding up to more than the file.
  std::vector<ByteRange> ranges;
  auto rangeHeader = r.headers.get("Range");
  if (rangeHeader && !rangeHeader->empty() && ifRangeHolds(r, modified)) {
    RangeSet set = parseRange(*rangeHeader, size);
    if (set.status == RangeSet::malformed) {
      http::httpError(w, "invalid range", 416);
      return;
    }
    // An empty file is exempt from this refusal and goes on to the ordinary answers below.
    if (set.status == RangeSet::noOverlap && size > 0) {
      h.set("Content-Range", "bytes */" + std::to_string(size));
      http::httpError(w, "invalid range: failed to overlap", 416);
      return;
    }
    // More bytes than the file holds asks for more work than sending the file once.
    if (!rangesExceedSize(set.ranges, size)) ranges = std::move(set.ranges);
  }

  const bool sendBody = r.method != "HEAD";
  h.set("Accept-Ranges", "bytes");
  std::array<char, 24> number;
  if (ranges.empty()) {
    h.set("Content-Length", decimal(size, number));
    w.writeHeader(200);
    if (sendBody && size > 0) send(0, size);
    return;
  }
  // A lone range is sent bare, under the file's own Content-Type; only several need the multipart
  // wrapping.
  if (ranges.size() == 1) {
    h.set("Content-Range", contentRange(ranges[0], size));
    h.set("Content-Length", decimal(ranges[0].length, number));
    w.writeHeader(206);
    if (sendBody) send(ranges[0].start, ranges[0].length);
    return;
  }
  // Planned in full before the status is written, because Content-Length must cover the part heads
  // and the tail as well as the ranges. The file's own type goes into the plan, and the header is
  // then replaced by the multipart one.
  ByterangesBody body = planByteranges(ranges, size, type, randomBoundary());
  h.set("Content-Type", body.contentType);
  h.set("Content-Length", decimal(body.length, number));
  w.writeHeader(206);
  if (!sendBody) return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Head i belongs to range i. After a failed write the status and length are already out, so no
    // other answer is possible and the rest is dropped.
    if (!w.write(body.heads[i]) || !send(ranges[i].start, ranges[i].length)) return;
  }
  w.write(body.tail);
}

}  // namespace

void serveFileContent(http::ResponseWriter& w, const http::Request& r, NativeFile fd, std::string_view name,
                      int64_t size, std::optional<int64_t> modified) {
  // The callbacks capture by reference, which holds because serveContent calls them only before it
  // returns.
  serveContent(
      w, r, name, size, modified,
      [&](std::array<char, http::kSniffLength>& buf) { return leadingBytes(fd, size, buf); },
      [&](int64_t offset, int64_t length) { return w.sendFile(fd, offset, length); });
}

void serveHeldContent(http::ResponseWriter& w, const http::Request& r,
                      const std::shared_ptr<const std::string>& held, std::string_view name,
                      std::optional<int64_t> modified) {
  // `held` must not be null. The view stays valid because the caller's pointer keeps the string
  // alive throughout.
  const std::string_view bytes = *held;
  serveContent(
      w, r, name, static_cast<int64_t>(bytes.size()), modified,
      [&](std::array<char, http::kSniffLength>& buf) {
        const size_t n = std::min(bytes.size(), buf.size());
        std::copy_n(bytes.data(), n, buf.data());
        return std::string_view(buf.data(), n);
      },
      [&](int64_t offset, int64_t length) {
        // The shared pointer goes along so that the bytes can outlast this call without a copy. A
        // single range covering the whole string comes this way too.
        if (offset == 0 && length == static_cast<int64_t>(bytes.size())) return w.writeShared(held);
        return w.write(bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
      });
}

}  // namespace pb::files
