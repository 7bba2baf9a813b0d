// The state endpoint: hands the page whatever the plugin last wrote to
// state.json, unparsed, or a fixed "starting" object while there is none.
#pragma once

#include <cstdint>
#include <string>

#include "front/http/response.h"

namespace pb {

class HeldFiles;

// Every method: 200 with the bytes of the state file at `statePath`
// (IPCDIR/state.json), or the 32-byte body {"version":0,"phase":"starting"}
// when it cannot be read (missing, no permission, not a regular file, a link
// owned by another user).
// Cache-Control "no-store" and Content-Type "application/json" replace earlier
// values. With `held`, the file is answered from memory while it proves it
// unchanged.
void handleState(http::ResponseWriter& w, const http::Request& r, const std::string& statePath,
                 HeldFiles* held = nullptr);

// What handleState answers at this moment, and which version of the file it is.
struct StateSnapshot {
  std::string body;       // the file's bytes, or the starting body when it cannot be read
  bool fromFile = false;  // read from the file
  uint64_t device = 0, inode = 0;
  int64_t size = 0, modifiedNanos = 0, changedNanos = 0;
  // The same file, unchanged, and the same bytes: a second read of one version.
  bool sameAs(const StateSnapshot& other) const;
};
StateSnapshot currentState(const std::string& statePath);

}  // namespace pb
