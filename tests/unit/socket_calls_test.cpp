#include "front/http/socket_calls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pb::http {
namespace {

TEST(ConfigureConnection, SetsNoDelayAndKeepAliveProbes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  configureConnection(fd);
  struct Case {
    const char* name;
    int level;
    int option;
    int want;
  } cases[] = {
      {"no delay", IPPROTO_TCP, TCP_NODELAY, 1},
      {"keep-alive", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"idle before probes", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"between probes", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"probes", IPPROTO_TCP, TCP_KEEPCNT, 9},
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
