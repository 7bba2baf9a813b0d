/*
 * Tells whether text is an IPv6 address by giving inet_pton a null-terminated copy; empty or
 * overlong text is refused first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pagebridge/base/ip_address.h>

#include <cstring>

namespace pb {

bool isIpv6Text(std::string_view s) {
  char text[INET6_ADDRSTRLEN];
  if (s.empty() || s.size() >= sizeof text) return false;
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text, &addr) == 1;
}

}  // namespace pb
