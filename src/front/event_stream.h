// The text of a Server-Sent Events stream (the event-stream format a browser's
// EventSource reads): events of a type with data, numbered by `id:`, and comment
// lines that keep an idle stream observable. Pure text, no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pb {

// The fields of one event without its id: "event: TYPE\n", one "data: " line
// per line of `data`, and the blank line that ends the event. Made once and
// sent to every stream, each putting its own id in front (appendEventId).
//
// The browser joins the data lines with LF and drops the last LF, and it ends a
// line at LF, CR or CRLF alike, so `data` is split at each of them:
//   "a\nb"   -> "data: a", "data: b"          -> "a\nb"   (exact)
//   "a\n"    -> "data: a", "data: "           -> "a\n"    (exact: a final LF is kept)
//   ""       -> "data: "                      -> ""       (exact: still an event)
//   " a"     -> "data:  a"                    -> " a"     (exact: only one space is dropped)
//   "a\r\nb" -> "data: a", "data: b"          -> "a\nb"   (CRLF arrives as LF)
//   "a\rb"   -> "data: a", "data: b"          -> "a\nb"   (a lone CR arrives as LF)
// A CR cannot travel inside event data at all; every text without one arrives
// byte for byte. Nothing else is special: NUL and any other byte pass as they are.
std::string encodeEventFields(std::string_view type, std::string_view data);

// The middle of an event's data lines: `data` with each line end (LF, CR or
// CRLF, as above) made "\ndata: ", so that the event's fields are
// "event: TYPE\ndata: " + eventDataLines(data) + "\n\n". Text without a line
// end is returned as it is, without a copy, so that a large state in one line
// is held once.
std::string eventDataLines(std::string data);
// What comes before a state event's data lines, and after them.
inline constexpr std::string_view kStateEventStart = "event: state\ndata: ";
inline constexpr std::string_view kEventEnd = "\n\n";

// Appends "id: N\n", which numbers the event whose fields follow.
void appendEventId(std::string& out, uint64_t id);

// The data of a "plugin" event: {"alive":true}, or {"alive":false,"reason":R}
// with R as a JSON string.
std::string pluginEventData(bool alive, std::string_view reason);

// The idle comment: a comment line, no event, sent to a stream that has had
// nothing for a while so that a dead client is found and proxies keep it open.
inline constexpr std::string_view kIdleComment = ": keep-alive\n";

}  // namespace pb
