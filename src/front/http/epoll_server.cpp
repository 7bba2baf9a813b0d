/*
 * Accepts connections on the calling thread and deals them in turn to event loops that each run on
 * a thread of their own. The loops are all started before the first accept, so one that cannot
 * start ends the call before a client is taken. Each later pass waits for room under the cap,
 * accepts one socket, configures it and hands it over.
 */
#include "front/http/epoll_server.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "front/http/event_loop.h"
#include "front/http/listener.h"
#include "front/http/server.h"
#include "front/http/socket_calls.h"
#include "process/log.h"

namespace pb::http {
Status serveWithEventLoops(int listenFd, std::shared_ptr<const Handler> handler, IoMode io, size_t loopCount,
                           SharedCap& cap) {
  const LocalAddress local = localAddress(listenFd);
  const std::string& listenAddr = local.text;
  const uint16_t localPort = local.port;

  std::vector<EventLoop*> loops;
  for (size_t i = 0; i < loopCount; ++i) {
    // Not freed on return: the detached thread that start() launches goes on using the loop.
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
  std::string peer;
  for (;;) {
    cap.awaitRoom();
    const int fd = acceptConnection(listenFd, &peer);
    if (fd < 0) {
      const int err = -fd;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Wakes for a log line about closed connections that falls due meanwhile.
        awaitConnection(listenFd, cap.flushLog());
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
    // The descriptor is the loop's from here on; after a failure adopt() has already closed it.
    if (Status adopted = loop->adopt(fd, std::move(peer), localPort); !adopted) {
      backOff("serve connection: " + adopted.error().message);
      continue;
    }
    // Only a successful hand-over resets the delay, so accept and adopt failures in a row share
    // one back-off.
    delay = 0;
  }
}

}  // namespace pb::http
