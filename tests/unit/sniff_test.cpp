/*
 * Checks the content type that sniffContentType derives from the first bytes of a body. A table
 * pairs short samples with the expected type, including near misses that must fall through to
 * plain text or to application/octet-stream, and two helpers build the samples that are awkward to
 * write as literals. A separate test pins down where the examined part of the data ends.
 */
#include "front/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace pb::http {
namespace {

using namespace std::string_literals;

// An MP3 frame header: MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no padding.
// For version bits 3 the sniffing rule takes the second rate table (80000 for
// index 9) and scale 144: frame size 80000 * 144 / 44100 = 261.
std::string mp3Stream(size_t secondHeaderAt) {
  // The string ends exactly with the second header, and the filler byte is the printable letter U.
  // Neither replace changes the length, since four bytes take the place of four.
  std::string s(secondHeaderAt + 4, '\x55');
  s.replace(0, 4, "\xFF\xFB\x90\x00"s);
  s.replace(secondHeaderAt, 4, "\xFF\xFB\x90\x00"s);
  return s;
}

// The fixed part stops right before the length of the doc type, so afterDocType must begin with
// that length byte and go on with any padding, the name and whatever follows it.
std::string webm(std::string afterDocType) {
  return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82"s + afterDocType;
}

// An HTML tag counts only when a space or ">" follows it, so "<bx" and the cut-off "<html" are
// plain text. Leading whitespace is skipped for HTML and XML but not for PDF. When no signature
// matches, a binary control byte decides: with one the result is application/octet-stream, without
// one it is plain text. That is why a vertical tab before "<html>" gives the binary type, while
// the escape byte in the terminal sample still passes as text.
TEST(Sniff, SignaturesFromTheTables) {
  // The first MP4 sample declares a box of 0x18, that is 24 bytes, and is exactly that long. The
  // oversized one declares 0x400, or 1024, with just 16 bytes present, and the odd one declares
  // 13. The MP3 sample with its second header at 417 uses the offset that the stated 128 kbit/s
  // would give, 128000 * 144 / 44100, and the rule does not look there.
  struct Case {
    const char* name;
    // A std::string built from s literals, because many samples contain zero bytes that would end
    // a C string. Some literals are split in two where the next character is a hex digit: "\x18"
    // directly followed by "ftyp" would be read as one longer escape.
    std::string data;
    const char* want;
  } cases[] = {
      // Scriptable.
      {"doctype any case", "<!doCTYpe htMl>"s, "text/html; charset=utf-8"},
      {"doctype after whitespace", "\t\n\x0C\r <!DOCTYPE HTML "s, "text/html; charset=utf-8"},
      {"html", "<html>"s, "text/html; charset=utf-8"},
      {"head", "<HEAD "s, "text/html; charset=utf-8"},
      {"script", "<script>"s, "text/html; charset=utf-8"},
      {"iframe", "<iframe>"s, "text/html; charset=utf-8"},
      {"h1", "<h1>"s, "text/html; charset=utf-8"},
      {"div", "<div>"s, "text/html; charset=utf-8"},
      {"font", "<font>"s, "text/html; charset=utf-8"},
      {"table", "<table>"s, "text/html; charset=utf-8"},
      {"a", "<a href=x>"s, "text/html; charset=utf-8"},
      {"style", "<style>"s, "text/html; charset=utf-8"},
      {"title", "<title>"s, "text/html; charset=utf-8"},
      {"b", "<b>"s, "text/html; charset=utf-8"},
      {"body", "<body>"s, "text/html; charset=utf-8"},
      {"br", "<br>"s, "text/html; charset=utf-8"},
      {"p", "<p>"s, "text/html; charset=utf-8"},
      {"comment", "<!-- x -->"s, "text/html; charset=utf-8"},
      {"tag needs a terminator", "<bx"s, "text/plain; charset=utf-8"},
      {"tag cut short", "<html"s, "text/plain; charset=utf-8"},
      {"vertical tab is not whitespace", "\x0B<html>"s, "application/octet-stream"},
      {"xml", "  <?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
      {"xml is exact case", "<?XML"s, "text/plain; charset=utf-8"},
      {"pdf", "%PDF-1.7"s, "application/pdf"},
      {"pdf not after whitespace", " %PDF-1.7"s, "text/plain; charset=utf-8"},
      // PostScript and byte-order marks.
      {"postscript", "%!PS-Adobe-3.0"s, "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"bom alone is too short", "\xFE\xFF"s, "text/plain; charset=utf-8"},
      // Images.
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00"s, "image/bmp"},
      {"gif87a", "GIF87a"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      // Audio and video.
      {"aiff",
       "FORM\x00\x01\x02\x03"
       "AIFF"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x01\x02\x03\x04"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x01\x02\x03\x04WAVEfmt "s, "audio/wave"},
      {"mp4 major brand",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp41"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00iso2mp41"s,
       "video/mp4"},
      {"mp4 box larger than the data",
       "\x00\x00\x04\x00"
       "ftypmp42\x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"mp4 box size not a multiple of 4",
       "\x00\x00\x00\x0D"
       "ftypmp42\x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"webm", webm("\x84webm\x42\x87"s), "video/webm"},
      {"webm padded", webm("\x88\x00\x00\x00\x00webm\x42\x87"s), "video/webm"},
      {"webm ending right after the doc type", webm("\x84webm"s), "application/octet-stream"},
      {"webm with another doc type", webm("\x88matroska"s), "application/octet-stream"},
      {"mp3 without id3", mp3Stream(261), "audio/mpeg"},
      {"mp3 second header elsewhere", mp3Stream(417), "application/octet-stream"},
      // Fonts.
      {"embedded opentype", std::string(34, '\x01') + "LP\x00"s, "application/vnd.ms-fontobject"},
      {"embedded opentype needs offset 34", std::string(33, '\x01') + "LP\x00"s, "application/octet-stream"},
      {"truetype", "\x00\x01\x00\x00\x00\x0A"s, "font/ttf"},
      {"opentype", "OTTO\x00\x0A"s, "font/otf"},
      {"collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      // Archives, then WebAssembly.
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5 misses", "Rar!\x1A\x07\x01\x00"s, "application/octet-stream"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      // Neither.
      {"empty", ""s, "text/plain; charset=utf-8"},
      {"plain text", "hello, world\n"s, "text/plain; charset=utf-8"},
      {"utf-8 and escape byte", "caf\xC3\xA9 \x1B[0m"s, "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01"s, "application/octet-stream"},
      {"binary byte past 512 ignored", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffContentType(c.data), c.want);
  }
}

// After 510 spaces only "<h" lies within the first 512 bytes, so no tag is recognised and the data
// looks like plain text. After 506 spaces the six bytes of "<html>" fill positions 506 to 511 and
// just fit, closing bracket included.
TEST(Sniff, SignatureMustLieInTheFirst512Bytes) {
  std::string late = std::string(510, ' ') + "<html>";
  EXPECT_EQ(sniffContentType(late), "text/plain; charset=utf-8");
  std::string inside = std::string(506, ' ') + "<html>";
  EXPECT_EQ(sniffContentType(inside), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace pb::http
