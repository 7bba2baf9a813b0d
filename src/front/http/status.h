// Status codes and their reason phrases, in one table.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace pb::http {

// The size is written out, so adding a code means raising 40 as well: one entry too many does not
// compile, while too large a size leaves trailing entries with code 0 and an empty phrase. The
// lookup does not depend on the numeric order.
inline constexpr std::array<std::pair<int, std::string_view>, 40> kStatusTable{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
}};

// The reason phrase of `code`, or "" for a code the table lacks.
constexpr std::string_view reasonPhrase(int code) {
  // Searches from the front, so if a code were listed twice the first phrase would win. The
  // returned view points into a string literal and stays valid for the whole run.
  for (const auto& [c, text] : kStatusTable) {
    if (c == code) return text;
  }
  // Reached for codes such as 418; callers must cope with an empty phrase.
  return {};
}

}  // namespace pb::http
