// The user this process runs as, for owner checks and owner-only folders.
#pragma once

#include <windows.h>

#include <string>

namespace pb::windows {

// The SID of the user the process runs as (its token's user), as raw bytes;
// empty when the token cannot be read.
std::string currentUserSid();

}  // namespace pb::windows
