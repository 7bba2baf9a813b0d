// Log lines on standard error. logf writes the program's own timestamped lines
// ("2025-03-04T05:06:07.089Z message"); stdLogf writes the HTTP server's rare
// messages in the standard logger's form ("2025/03/04 06:06:07 message", local time).
// Each line goes out in one write call, so concurrent lines never interleave.
#pragma once

#include <string>
#include <string_view>

namespace pb {

// printf-style; %v of an Error is written as %s with error.message.c_str(),
// %q as %s with quote(text).c_str(). A failed write is ignored.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void stdLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text in double quotes with quotation marks, backslashes, control
// characters and invalid UTF-8 escaped by backslashes.
std::string quote(std::string_view text);

// Text from outside made safe for one log line: control bytes escaped
// (a newline as \n, others as \xNN); ordinary text unchanged.
std::string escapeControl(std::string_view text);

// Where the log lines go (standard error unless a test redirects them).
void setLogFd(int fd);

}  // namespace pb
