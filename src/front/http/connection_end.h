// How a connection ends once its last answer has gone.
#pragma once

#include <cstddef>

namespace pb::http {

enum class ConnectionEnd {
  Open,   // not ending: the connection carries the next request
  Close,  // close at once
  // Shut the write side, then read and drop what the client still sends for up
  // to kLingerMillis before closing, so that unread bytes do not make the close
  // a reset that could destroy the answer before the client reads it.
  Linger,
  LingerIfUnread,  // Linger when the socket holds bytes not yet read, else Close
};

inline constexpr int kLingerMillis = 500;
// Bytes read and dropped per call while a connection lingers.
inline constexpr size_t kLingerReadBytes = 4096;

}  // namespace pb::http
