#include "front/http/socket_calls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "front/http/listener.h"
#include "support/http_client.h"

namespace pb::http {
namespace {

// A waiting connection is taken off close-on-exec and non-blocking, with the
// peer's address; with none waiting the listener says so at once.
TEST(AcceptConnection, TakesAWaitingConnection) {
  Result<Listener> l = listenLoopback(0);
  ASSERT_TRUE(l.ok()) << l.error().message;
  const int fd = l.value().fd;
  const LocalAddress local = localAddress(fd);
  EXPECT_EQ(local.port, l.value().port);
  EXPECT_EQ(local.text, "127.0.0.1:" + std::to_string(l.value().port));

  std::string peer = "untouched";
  EXPECT_EQ(acceptConnection(fd, &peer), -EAGAIN);
  EXPECT_EQ(peer, "untouched");

  const int client = testing::connectLoopback(l.value().port);
  ASSERT_GE(client, 0);
  awaitConnection(fd, 5000);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);  // awaitConnection returned because one waits
  const int accepted = acceptConnection(fd, &peer);
  ASSERT_GE(accepted, 0) << -accepted;
  EXPECT_TRUE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(accepted, F_GETFL) & O_NONBLOCK);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  EXPECT_EQ(peer, "127.0.0.1:" + std::to_string(ntohs(mine.sin_port)));
  ::close(accepted);
  ::close(client);
  ::close(fd);
}

}  // namespace
}  // namespace pb::http
