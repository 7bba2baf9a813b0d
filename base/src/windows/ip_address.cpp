// winsock2.h before windows.h, as Winsock asks.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#include <pagebridge/base/ip_address.h>

#include <cstring>

namespace pb {

bool isIpv6Text(std::string_view s) {
  char text[INET6_ADDRSTRLEN];
  // A NUL would end the text early for the system.
  if (s.empty() || s.size() >= sizeof text || s.find('\0') != std::string_view::npos) return false;
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  in6_addr addr{};
  return inet_pton(AF_INET6, text, &addr) == 1;
}

}  // namespace pb
