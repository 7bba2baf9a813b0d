/*
 * Guesses a content type by trying a table of signatures in order against the first bytes of the
 * data. Each table entry is either a pattern with a mask, compared byte by byte in matches(), or a
 * function for formats that need parsing (MP4, WebM, MP3). When nothing matches, a scan for binary
 * bytes decides between plain text and a generic binary type. The tables are built at compile time
 * and never change, so calls share no mutable state.
 */
#include "front/http/sniff.h"

#include <array>
#include <cstdint>

namespace pb::http {
namespace {

using namespace std::string_view_literals;

// The cast keeps bytes from 0x80 up from turning negative where char is signed, which would break
// table indexes and comparisons. The caller must keep `i` below the size.
uint8_t at(std::string_view d, size_t i) {
  return static_cast<uint8_t>(d[i]);
}

// Binary data bytes: 00-08, 0B, 0E-1A, 1C-1F.
constexpr std::array<bool, 256> kBinary = [] {
  // Tab, line feed, form feed, carriage return and escape (0x1B) stay false, so ordinary text and
  // terminal colour sequences do not count as binary.
  std::array<bool, 256> t{};
  for (int c = 0x00; c <= 0x08; ++c) t[c] = true;
  t[0x0B] = true;
  for (int c = 0x0E; c <= 0x1A; ++c) t[c] = true;
  for (int c = 0x1C; c <= 0x1F; ++c) t[c] = true;
  return t;
}();

// Whitespace bytes skipped before the scriptable signatures: 09, 0A, 0C, 0D, 20.
constexpr std::array<bool, 256> kWhitespace = [] {
  std::array<bool, 256> t{};
  // The sv suffix leaves out the literal's closing NUL; looping over the plain literal would mark
  // 0x00 as whitespace too.
  for (char c : "\t\n\f\r "sv) t[static_cast<uint8_t>(c)] = true;
  return t;
}();

enum class Ends { exact, tag };  // tag: the last pattern byte may be SP or ">"

struct Signature {
  std::string_view pattern;
  std::string_view mask;  // FF exact, DF either letter case, 00 any byte
  bool skipWhitespace;
  Ends ends;
  bool (*match)(std::string_view);  // used instead of the pattern when set
  std::string_view type;
};

// Compares at the start of `d`, or after its leading whitespace when the signature allows that. A
// `match` function replaces the whole comparison, so its entry may leave pattern and mask empty.
bool matches(const Signature& s, std::string_view d) {
  if (s.match) return s.match(d);
  if (d.size() < s.pattern.size()) return false;
  size_t i = 0;
  if (s.skipWhitespace) {
    while (i < d.size() && kWhitespace[at(d, i)]) ++i;
  }
  for (size_t k = 0; k < s.pattern.size(); ++k, ++i) {
    // The size check above does not count skipped whitespace, so the data can still run out here:
    // three spaces and "<B>" pass it for "<TITLE " but end early.
    if (i >= d.size()) return false;
    uint8_t b = at(d, i);
    // The last byte of a tag pattern only stands for a terminator, and its mask is not consulted:
    // "<br>" fits "<BR ", "<break" does not. For other bytes the mask is applied to the data
    // alone, so 'b' (0x62) & 0xDF gives 'B' (0x42). Patterns must therefore hold capitals under DF
    // and zero under 00.
    if (s.ends == Ends::tag && k + 1 == s.pattern.size()) {
      if (b != 0x20 && b != 0x3E) return false;
    } else if ((b & static_cast<uint8_t>(s.mask[k])) != static_cast<uint8_t>(s.pattern[k])) {
      return false;
    }
  }
  return true;
}

// MP4: an "ftyp" box whose major brand or one of its compatible brands is "mp4".
bool matchMp4(std::string_view d) {
  size_t n = d.size();
  if (n < 12) return false;
  uint32_t boxSize =
      (uint32_t{at(d, 0)} << 24) | (uint32_t{at(d, 1)} << 16) | (uint32_t{at(d, 2)} << 8) | at(d, 3);
  // A box reaching past the sniffed bytes is refused. This and the multiple of 4 keep every brand
  // read below inside `d`.
  if (boxSize > n || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp"sv) return false;
  if (d.substr(8, 3) == "mp4"sv) return true;
  // Starts at 16 because bytes 12 to 15 hold the minor version, not a brand. A box of 24 bytes has
  // its brands at 16 and 20 checked.
  for (size_t k = 16; k < boxSize; k += 4) {
    if (d.substr(k, 3) == "mp4"sv) return true;
  }
  return false;
}

// WebM: an EBML header whose DocType element (42 82) reads "webm".
bool matchWebm(std::string_view d) {
  size_t n = d.size();
  if (n < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  // Searches byte by byte near the start instead of parsing the elements before DocType; an
  // identifier not followed by "webm" lets the search go on.
  for (size_t i = 4; i < n && i < 38; ++i) {
    if (i + 1 >= n || at(d, i) != 0x42 || at(d, i + 1) != 0x82) continue;
    size_t j = i + 2;
    if (j >= n) return false;
    // The element size is a variable-length integer: one byte more per leading zero bit.
    size_t length = 1;
    // A first byte of 0x84 has its top bit set, so the size takes one byte; 0x40 has one leading
    // zero, so it takes two. The size itself is skipped, not used.
    for (uint8_t mask = 0x80; length < 8 && (at(d, j) & mask) == 0; mask >>= 1) ++length;
    j += length;
    if (j + 4 >= n) return false;
    while (j < n && at(d, j) == 0x00) ++j;
    if (d.substr(j, 4) == "webm"sv) return true;
  }
  return false;
}

// An MPEG-1/2 Layer III frame header at `s`: sync bits, a layer, a bit rate and
// a sample rate that are not reserved.
bool mp3HeaderAt(std::string_view d, size_t s) {
  if (s + 3 > d.size()) return false;
  uint8_t b0 = at(d, s), b1 = at(d, s + 1), b2 = at(d, s + 2);
  if (b0 != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  unsigned layer = (b1 & 0x06) >> 1;
  // Only the layer bits 01 pass, which stand for Layer III: second byte 0xFB gives (0xFB & 0x06)
  // >> 1 = 1.
  if (layer == 0 || 4 - layer != 3) return false;
  if ((b2 & 0xF0) >> 4 == 15) return false;
  return (b2 & 0x0C) >> 2 != 3;
}

// MP3 without an ID3 tag: a frame header at the start, and another where the
// first frame's size says the next one begins.
bool matchMp3(std::string_view d) {
  static constexpr uint32_t kRates1[15] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                           112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kRates2[15] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                           64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kFrequencies[3] = {44100, 48000, 32000};
  // Must come before the table lookups: it rules out bit rate index 15 and frequency index 3,
  // which would read past the ends of the arrays.
  if (!mp3HeaderAt(d, 0)) return false;
  uint8_t b1 = at(d, 1), b2 = at(d, 2);
  unsigned version = (b1 & 0x18) >> 3;
  unsigned rateIndex = (b2 & 0xF0) >> 4;
  uint32_t rate = (version & 1) != 0 ? kRates2[rateIndex] : kRates1[rateIndex];
  uint32_t frequency = kFrequencies[(b2 & 0x0C) >> 2];
  uint32_t scale = version == 1 ? 72 : 144;
  // The division drops the fraction, and the padding bit adds one byte: 128000 * 144 / 44100 gives
  // 417, or 418 with padding.
  size_t size = rate * scale / frequency + ((b2 & 0x02) != 0 ? 1 : 0);
  // Bit rate index 0 gives a size of 0 or 1 and is refused here; otherwise the first header could
  // be taken for the second.
  if (size < 4 || size + 4 > d.size()) return false;
  return mp3HeaderAt(d, size);
}

constexpr std::string_view kFF = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv;
constexpr std::string_view kHtml = "text/html; charset=utf-8"sv;

constexpr Signature html(std::string_view pattern, std::string_view mask) {
  return {pattern, mask, true, Ends::tag, nullptr, kHtml};
}
// Pass patterns as sv literals: several contain zero bytes, at which a plain C string would end. A
// pattern longer than kFF would get too short a mask, which masksFit() rejects.
constexpr Signature exact(std::string_view pattern, std::string_view type) {
  return {pattern, kFF.substr(0, pattern.size()), false, Ends::exact, nullptr, type};
}
// Where a hex escape is followed by a letter from A to F, the literal must be split, as before
// "AIFF", or the escape would swallow the letter.
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {pattern, mask, false, Ends::exact, nullptr, type};
}
constexpr Signature special(bool (*match)(std::string_view), std::string_view type) {
  return {{}, {}, false, Ends::exact, match, type};
}

// In order; the first match wins. HTML patterns end in a tag-terminating byte,
// written here as a space.
constexpr Signature kSignatures[] = {
    // Scriptable: leading whitespace ignored (except PDF).
    html("<!DOCTYPE HTML "sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF\xFF"sv),
    html("<HTML "sv, "\xFF\xDF\xDF\xDF\xDF\xFF"sv),
    html("<HEAD "sv, "\xFF\xDF\xDF\xDF\xDF\xFF"sv),
    html("<SCRIPT "sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xFF"sv),
    html("<IFRAME "sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xFF"sv),
    html("<H1 "sv, "\xFF\xDF\xFF\xFF"sv),
    html("<DIV "sv, "\xFF\xDF\xDF\xDF\xFF"sv),
    html("<FONT "sv, "\xFF\xDF\xDF\xDF\xDF\xFF"sv),
    html("<TABLE "sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xFF"sv),
    html("<A "sv, "\xFF\xDF\xFF"sv),
    html("<STYLE "sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xFF"sv),
    html("<TITLE "sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xFF"sv),
    html("<B "sv, "\xFF\xDF\xFF"sv),
    html("<BODY "sv, "\xFF\xDF\xDF\xDF\xDF\xFF"sv),
    html("<BR "sv, "\xFF\xDF\xDF\xFF"sv),
    html("<P "sv, "\xFF\xDF\xFF"sv),
    html("<!-- "sv, "\xFF\xFF\xFF\xFF\xFF"sv),
    {"<?xml"sv, kFF.substr(0, 5), true, Ends::exact, nullptr, "text/xml; charset=utf-8"sv},
    exact("%PDF-"sv, "application/pdf"sv),
    // PostScript and byte-order marks.
    exact("%!PS-Adobe-"sv, "application/postscript"sv),
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv),
    // Images.
    exact("\x00\x00\x01\x00"sv, "image/x-icon"sv),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"sv),
    exact("BM"sv, "image/bmp"sv),
    exact("GIF87a"sv, "image/gif"sv),
    exact("GIF89a"sv, "image/gif"sv),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"sv),
    exact("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"sv),
    // Audio and video.
    masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv),
    exact("ID3"sv, "audio/mpeg"sv),
    exact("OggS\x00"sv, "application/ogg"sv),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"sv),
    masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"sv),
    special(matchMp4, "video/mp4"sv),
    special(matchWebm, "video/webm"sv),
    special(matchMp3, "audio/mpeg"sv),
    // Fonts.
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"sv),
    exact("\x00\x01\x00\x00"sv, "font/ttf"sv),
    exact("OTTO"sv, "font/otf"sv),
    exact("ttcf"sv, "font/collection"sv),
    exact("wOFF"sv, "font/woff"sv),
    exact("wOF2"sv, "font/woff2"sv),
    // Archives, then WebAssembly.
    exact("\x1F\x8B\x08"sv, "application/x-gzip"sv),
    exact("PK\x03\x04"sv, "application/zip"sv),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv),
    exact("\x00"
          "asm"sv,
          "application/wasm"sv),
};

// Run by the static_assert below, so a wrong mask length stops the build; matches() indexes the
// mask by pattern position without checking it.
constexpr bool masksFit() {
  for (const auto& s : kSignatures) {
    if (s.mask.size() != s.pattern.size()) return false;
  }
  return true;
}
static_assert(masksFit(), "every signature needs one mask byte per pattern byte");

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  // Shorter data is taken whole. Empty data matches no signature, has no binary byte and so ends
  // up as plain text.
  data = data.substr(0, kSniffLength);
  for (const auto& s : kSignatures) {
    if (matches(s, data)) return s.type;
  }
  for (size_t i = 0; i < data.size(); ++i) {
    if (kBinary[at(data, i)]) return "application/octet-stream"sv;
  }
  return "text/plain; charset=utf-8"sv;
}

}  // namespace pb::http
