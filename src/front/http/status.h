// Status codes and their reason phrases, in one table.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace pb::http {

inline constexpr std::array<std::pair<int, std::string_view>, 62> kStatusTable{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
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
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

// The reason phrase of `code`, or "" for a code the table lacks.
constexpr std::string_view reasonPhrase(int code) {
  for (const auto& [c, text] : kStatusTable) {
    if (c == code) return text;
  }
  return {};
}

template <int Code>
inline constexpr auto kStatusTextChars = [] {
  constexpr std::string_view phrase = reasonPhrase(Code);
  static_assert(Code >= 100 && Code <= 999 && !phrase.empty(), "a code of the status table");
  std::array<char, 4 + phrase.size()> out{};
  out[0] = static_cast<char>('0' + Code / 100);
  out[1] = static_cast<char>('0' + Code / 10 % 10);
  out[2] = static_cast<char>('0' + Code % 10);
  out[3] = ' ';
  for (size_t i = 0; i < phrase.size(); ++i) out[4 + i] = phrase[i];
  return out;
}();

// The code and its phrase, "404 Not Found", for a code the table holds.
template <int Code>
inline constexpr std::string_view kStatusText{kStatusTextChars<Code>.data(), kStatusTextChars<Code>.size()};

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
constexpr bool bodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

}  // namespace pb::http
