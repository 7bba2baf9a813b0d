/*
 * Resolves a Range header into start and length pairs that lie within the file. The set is cut at
 * commas and each item at its first dash, where an empty left side means a suffix. A syntax error
 * in any item discards the ranges gathered so far, while a well-formed range outside the file is
 * merely skipped. The choice between the remaining outcomes waits until the last item has been
 * read.
 */
#include "front/files/byte_range.h"

#include <charconv>
#include <limits>
#include <optional>

namespace pb::files {
namespace {

bool isOws(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimOws(std::string_view sv) {
  while (!sv.empty() && isOws(sv.front())) sv.remove_prefix(1);
  while (!sv.empty() && isOws(sv.back())) sv.remove_suffix(1);
  return sv;
}

// 1*DIGIT; a value past int64 saturates, since only its size relative to the
// file matters.
std::optional<int64_t> position(std::string_view sv) {
  if (sv.empty()) return std::nullopt;
  for (char c : sv) {
    // from_chars would accept a minus sign; this check makes "5--3", whose last part is "-3",
    // malformed.
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || end != sv.data() + sv.size()) return std::nullopt;
  return v;
}

}  // namespace

// ranges-specifier = "bytes=" range-set
// range-set        = 1#( int-range / suffix-range )   (commas with OWS, empty elements allowed)
// int-range        = first-pos "-" [ last-pos ]
// suffix-range     = "-" suffix-length
RangeSet parseRange(std::string_view header, int64_t size) {
  RangeSet out;
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return {RangeSet::malformed, {}, false};
  std::string_view rest = header.substr(kUnit.size());
  bool anyRange = false;
  size_t satisfiable = 0;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = trimOws(rest.substr(0, comma));
    if (!item.empty()) {
      anyRange = true;
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return {RangeSet::malformed, {}, false};
      std::string_view first = trimOws(item.substr(0, dash));
      std::string_view last = trimOws(item.substr(dash + 1));
      std::optional<ByteRange> range;
      if (first.empty()) {
        auto suffix = position(last);
        if (!suffix) return {RangeSet::malformed, {}, false};
        if (*suffix > 0 && size > 0) {
          // For 1000 bytes, "-300" gives start 700 and length 300; "-5000" gives the whole file.
          int64_t length = *suffix < size ? *suffix : size;
          range = ByteRange{size - length, length};
        }
      } else {
        auto start = position(first);
        if (!start) return {RangeSet::malformed, {}, false};
        int64_t end = size - 1;
        if (!last.empty()) {
          auto lastPos = position(last);
          // Compares the numbers as sent, before clamping: for 1000 bytes, "1500-2000" is
          // well-formed and is dropped below as unsatisfiable.
          if (!lastPos || *lastPos < *start) return {RangeSet::malformed, {}, false};
          if (*lastPos < end) end = *lastPos;
        }
        // For 1000 bytes, "900-1999" has its end clamped to 999, so the length is 100. An empty
        // file has no start below its size.
        if (*start < size) range = ByteRange{*start, end - *start + 1};
      }
      if (range) {
        ++satisfiable;
        // Storage stops at the limit but counting and parsing go on, so a later syntax error still
        // wins over `tooMany`.
        if (satisfiable <= kMaxRanges) out.ranges.push_back(*range);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!anyRange) return {RangeSet::malformed, {}, false};
  if (satisfiable == 0) return {RangeSet::noOverlap, {}, false};
  if (satisfiable > kMaxRanges) {
    out.ranges.clear();
    out.tooMany = true;
  }
  return out;
}

bool rangesExceedSize(const std::vector<ByteRange>& ranges, int64_t size) {
  int64_t sum = 0;
  for (const auto& r : ranges) {
    // Comparing with what is left keeps `sum` from passing `size`: of 100 bytes, lengths 60 and 50
    // stop at 50 > 40.
    if (r.length > size - sum) return true;
    sum += r.length;
  }
  return false;
}

}  // namespace pb::files
