#include "front/http/epoll_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "front/http/event_loop.h"
#include "front/http/server.h"
#include "process/log.h"

namespace pb::http {
namespace {

std::string addressText(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace

Status serveWithEventLoops(int listenFd, std::shared_ptr<const Handler> handler, IoMode io, size_t loopCount,
                           SharedCap& cap) {
  sockaddr_in local{};
  socklen_t localLen = sizeof local;
  ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &localLen);
  const std::string listenAddr = addressText(local);
  const uint16_t localPort = ntohs(local.sin_port);

  std::vector<EventLoop*> loops;
  for (size_t i = 0; i < loopCount; ++i) {
    auto* loop = new EventLoop(handler, io, cap);
    if (Status started = loop->start(); !started) return started;
    loops.push_back(loop);
  }
  size_t nextLoop = 0;

  int64_t delay = 0;
  auto backOff = [&](const std::string& what) {
    delay = nextAcceptDelayMillis(delay);
    stdLogf("http: Accept error: %s; retrying in %s", what.c_str(), formatDelay(delay).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  };
  for (;;) {
    cap.awaitRoom();
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Wakes for a log line about closed connections that falls due meanwhile.
        pollfd p{listenFd, POLLIN, 0};
        ::poll(&p, 1, cap.flushLog());
        continue;
      }
      if (isConnectionAcceptError(err)) continue;
      std::string what = "accept tcp " + listenAddr + ": accept4: " + systemReason(err);
      if (!isTemporaryAcceptError(err)) return Error{what, err};
      backOff(what);
      continue;
    }
    configureConnection(fd);
    EventLoop* loop = loops[nextLoop++ % loops.size()];
    if (Status adopted = loop->adopt(fd, addressText(peer), localPort); !adopted) {
      backOff("serve connection: " + adopted.error().message);
      continue;
    }
    delay = 0;
  }
}

}  // namespace pb::http
