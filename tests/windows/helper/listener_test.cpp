// The listening socket on Windows: exclusive use of its address, never
// address reuse, and the bind error's line when the port is taken.
#include "front/http/listener.h"

#include <gtest/gtest.h>
#include <pagebridge/base/result.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "windows/windows_support.h"

namespace pb {
namespace {

int optionOf(int fd, int option) {
  int value = -1;
  int size = sizeof value;
  EXPECT_EQ(::getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, option, reinterpret_cast<char*>(&value), &size),
            0)
      << WSAGetLastError();
  return value;
}

TEST(WindowsListener, ExclusiveAddressUseAndNoReuse) {
  Result<http::Listener> l = http::listenLoopback(0);
  ASSERT_TRUE(l.ok()) << l.error().message;
  EXPECT_NE(l.value().port, 0);
  EXPECT_NE(optionOf(l.value().fd, SO_EXCLUSIVEADDRUSE), 0);
  EXPECT_EQ(optionOf(l.value().fd, SO_REUSEADDR), 0);
  EXPECT_EQ(http::localAddress(l.value().fd).text, "127.0.0.1:" + std::to_string(l.value().port));
  ::closesocket(static_cast<SOCKET>(l.value().fd));
}

// A second process's socket cannot take the port, even asking for address reuse.
TEST(WindowsListener, AnotherSocketWithReuseCannotBindThePort) {
  Result<http::Listener> l = http::listenLoopback(0);
  ASSERT_TRUE(l.ok()) << l.error().message;
  const SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(other, INVALID_SOCKET);
  const BOOL on = TRUE;
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(l.value().port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(WSAGetLastError(), WSAEACCES);
  ::closesocket(other);
  ::closesocket(static_cast<SOCKET>(l.value().fd));
}

// "listen tcp 127.0.0.1:PORT: bind: REASON" with the system's text for the
// code: WSAEACCES (10013) under Wine and on Windows with SO_EXCLUSIVEADDRUSE,
// or WSAEADDRINUSE (10048).
TEST(WindowsListener, BindLineWhenThePortIsTaken) {
  Result<http::Listener> first = http::listenLoopback(0);
  ASSERT_TRUE(first.ok()) << first.error().message;
  const int64_t port = first.value().port;
  Result<http::Listener> second = http::listenLoopback(port);
  ASSERT_FALSE(second.ok());
  const std::string head = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: ";
  const std::string& message = second.error().message;
  ASSERT_EQ(message.substr(0, head.size()), head);
  EXPECT_TRUE(testing::isOneOf(
      message.substr(head.size()),
      {"an attempt was made to access a socket in a way forbidden by its access permissions",
       "only one usage of each socket address (protocol/network address/port) is normally permitted"}));
  EXPECT_TRUE(second.error().code == WSAEACCES || second.error().code == WSAEADDRINUSE)
      << second.error().code;
  EXPECT_EQ(message.find('\n'), std::string::npos);
  ::closesocket(static_cast<SOCKET>(first.value().fd));
}

TEST(WindowsListener, PortOutsideTheRange) {
  for (int64_t port : {int64_t{-1}, int64_t{65536}}) {
    SCOPED_TRACE(port);
    Result<http::Listener> l = http::listenLoopback(port);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message, "listen tcp: address " + std::to_string(port) + ": invalid port");
  }
}

}  // namespace
}  // namespace pb
