/*
 * Checks the listening side against the real kernel, reading socket options back with getsockopt.
 * backlogFromSomaxconn is plain text parsing; listenLoopback yields a descriptor with its port, or
 * an error whose exact wording is pinned; configureConnection sets the options of a single
 * connection's socket. A descriptor handed out by listenLoopback belongs to the caller, so the
 * tests close it.
 */
#include "front/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::http {
namespace {

TEST(Backlog, FromSomaxconn) {
  // Unusable text and zero fall back to 128, and large numbers are capped at 65535. The last row
  // has more digits than a 64-bit integer can hold: overflow must count as too large, not as
  // unreadable.
  struct Case {
    const char* name;
    const char* text;
    int want;
  } cases[] = {
      {"usual", "4096\n", 4096},
      {"no newline", "128", 128},
      {"small", "5\n", 5},
      {"zero", "0\n", 128},
      {"empty", "", 128},
      {"not a number", "abc\n", 128},
      {"negative", "-1\n", 128},
      {"leading space", " 5\n", 128},
      {"trailing junk", "5x\n", 128},
      {"largest kept", "65535\n", 65535},
      {"above 65535", "70000\n", 65535},
      {"beyond any integer", "99999999999999999999999\n", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backlogFromSomaxconn(c.text), c.want);
  }
}

TEST(ListenLoopback, SocketProperties) {
  // Port 0 lets the kernel pick a free port, which avoids clashes with other programs. The port
  // reported must be the one picked, as the getsockname check below confirms.
  Result<Listener> l = listenLoopback(0);
  ASSERT_TRUE(l.ok()) << l.error().message;
  const int fd = l.value().fd;
  EXPECT_GT(l.value().port, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 1);
  int listening = 0;
  len = sizeof listening;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
  EXPECT_EQ(listening, 1);
  sockaddr_in sa{};
  len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_EQ(ntohl(sa.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(sa.sin_port), l.value().port);
  // Nobody calls accept here: the kernel completes the handshake by itself and keeps the
  // connection in the backlog.
  const int client = testing::connectLoopback(l.value().port);
  EXPECT_GE(client, 0);
  ::close(client);
  ::close(fd);
}

TEST(ListenLoopback, PortInUse) {
  Result<Listener> first = listenLoopback(0);
  ASSERT_TRUE(first.ok()) << first.error().message;
  const int port = first.value().port;
  // Must fail although SO_REUSEADDR is set, since that option doesn't let two sockets listen on
  // the same address and port.
  Result<Listener> second = listenLoopback(port);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  ::close(first.value().fd);
}

// With no descriptor to be had, a port out of range must still be reported as
// such: the check comes before any socket exists.
TEST(ListenLoopback, PortOutOfRangeFailsBeforeAnySocket) {
  // The row with port 0 is the control: a valid port gets as far as creating the socket and fails
  // there, which proves that the limit is in force for the other rows.
  struct Case {
    int64_t port;
    const char* want;
  } cases[] = {
      {70000, "listen tcp: address 70000: invalid port"},
      {65536, "listen tcp: address 65536: invalid port"},
      {-1, "listen tcp: address -1: invalid port"},
      {INT64_MIN, "listen tcp: address -9223372036854775808: invalid port"},
      {0, "listen tcp 127.0.0.1:0: socket: too many open files"},
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    rlimit none = saved;
    // Lowers the soft limit alone. The hard limit stays, so the process may raise the soft one
    // again, and that is done before the result is checked so that a failed check can't leave
    // later tests without descriptors.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    Result<Listener> l = listenLoopback(c.port);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message, c.want);
  }
}

TEST(ConfigureConnection, SetsNoDelayKeepAliveProbesAndUnsentBytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // An unconnected socket is enough, since these options can be set and read before connecting.
  configureConnection(fd);
  struct Case {
    const char* name;
    int level;
    int option;
    int want;
  } cases[] = {
    {"no delay", IPPROTO_TCP, TCP_NODELAY, 1},
    {"keep-alive", SOL_SOCKET, SO_KEEPALIVE, 1},
#if !PB_PORTABLE_BUILD  // the probes' timings are Linux's options; elsewhere the system's own
    {"idle before probes", IPPROTO_TCP, TCP_KEEPIDLE, 15},
    {"between probes", IPPROTO_TCP, TCP_KEEPINTVL, 15},
    {"probes", IPPROTO_TCP, TCP_KEEPCNT, 9},
    {"unsent bytes held", IPPROTO_TCP, TCP_NOTSENT_LOWAT, kUnsentLowWater},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(fd, c.level, c.option, &value, &len), 0);
    EXPECT_EQ(value, c.want);
  }
  ::close(fd);
}

}  // namespace
}  // namespace pb::http
