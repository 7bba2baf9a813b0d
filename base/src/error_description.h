// The platform's own description of a system error number, per platform
// (linux/, portable/); posix/system_reason.cpp makes the reason text of it.
#pragma once

#include <string>

namespace pb {

// The untranslated description of errno `err` ("Permission denied"); empty
// when the system knows no such number.
std::string errorDescription(int err);

}  // namespace pb
