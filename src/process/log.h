// Log lines on standard error. logf writes the program's own timestamped lines
// ("2025-03-04T05:06:07.089Z message"); stdLogf writes the HTTP server's rare
// messages in the standard logger's form ("2025/03/04 06:06:07 message", local time).
// Each line goes out in one write call of at most kMaxLogLine bytes, so
// concurrent lines never interleave, even on a pipe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pb {

// The longest line logf and stdLogf write, newline included: what a pipe takes
// in one piece (PIPE_BUF). A longer message is cut at a character boundary and
// ends in "…".
inline constexpr size_t kMaxLogLine = 4096;

// printf-style; %v of an Error is written as %s with error.message.c_str(),
// %q as %s with quote(text).c_str(). A failed write is ignored, except that a
// reader of standard error that has gone ends the process by SIGPIPE.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void stdLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The process's last line: logf's line, then the process ends at once with
// `status` (no destructors, no exit handlers). No other thread's line follows it.
[[noreturn]] void logfAndExit(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes `bytes` to standard error in one write call, dying by SIGPIPE like the
// log lines when the reader has gone. For output that carries no timestamp.
void writeStandardError(std::string_view bytes);

// logf's timestamp for a wall-clock reading: "2025-03-04T05:06:07.089Z", UTC,
// the milliseconds cut off, never rounded.
std::string formatLogTime(int64_t wallNanos);
// stdLogf's timestamp: "2025/03/04 06:06:07" in local time.
std::string formatStdLogTime(int64_t unixSeconds);

// The text in double quotes, with quotation marks and backslashes escaped by a
// backslash, \a \b \f \n \r \t \v, other control bytes and bytes that belong to
// no valid UTF-8 sequence as \xNN, and non-printable characters (C1 controls,
// format characters, separators other than the ASCII space, private use,
// non-characters) as \uNNNN or \UNNNNNNNN. Other characters are kept as they are.
std::string quote(std::string_view text);

// Text from outside made safe for one log line: a newline as \n, a carriage
// return as \r, a tab as \t, other control bytes and invalid UTF-8 bytes as \xNN,
// C1 controls, U+2028/U+2029 and bidirectional overrides as \uNNNN. Ordinary
// text, backslashes included, is unchanged.
std::string escapeControl(std::string_view text);

// The first `maxBytes` bytes of `text` at most, cut at a character boundary and
// followed by "…" when anything was left out.
std::string shortenForLog(std::string_view text, size_t maxBytes);

// Where the log lines go (standard error unless a test redirects them).
void setLogFd(int fd);

}  // namespace pb
