// Network addresses written as text, for the checks on the names a request
// gives for this machine.
#pragma once

#include <string_view>

namespace pb {

// Whether `text` is an IPv6 address in the system's text form (RFC 4291 2.2:
// groups of hex digits, "::" once, an IPv4 dotted quad at the end), without
// brackets, zone or prefix length.
bool isIpv6Text(std::string_view text);

}  // namespace pb
