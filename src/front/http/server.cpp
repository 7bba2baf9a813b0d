#include "front/http/server.h"

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "front/http/asio_server.h"
#include "front/http/event_loop.h"
#include "front/http/listener.h"
#include "front/http/socket_calls.h"
#include "process/log.h"

namespace pb::http {
namespace {

// One loop per processor: a loop never waits on a client, so more would only
// take turns on the same processors.
size_t loopCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n > 64 ? 64 : n;
}

}  // namespace

bool isConnectionAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

int64_t nextAcceptDelayMillis(int64_t previousMillis) {
  int64_t next = previousMillis == 0 ? 5 : previousMillis * 2;
  return next > 1000 ? 1000 : next;
}

std::string formatDelay(int64_t millis) {
  if (millis % 1000 == 0) return std::to_string(millis / 1000) + "s";
  if (millis < 1000) return std::to_string(millis) + "ms";
  std::string s = std::to_string(millis / 1000) + "." + std::to_string(1000 + millis % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

bool isTemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ETIMEDOUT;
}

IoMode ioModeFromEnvironment(const char* value, std::string* complaint) {
  const std::string_view text = value ? value : "";
  if (text == "plain") return IoMode::Plain;
  if (text == "asio") return IoMode::Asio;
  if (text.empty() || text == "ring") return IoMode::Ring;
  *complaint = "PAGEBRIDGE_IO: unknown value " + quote(text) + " (plain, ring or asio); using ring";
  return IoMode::Ring;
}

Status serve(int listenFd, Handler handler, IoMode io, uint64_t maxConnections) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  // The cap and the loops serve for the rest of the process's life, so they are never freed.
  auto* cap = new SharedCap(maxConnections);
  if (io == IoMode::Asio) return serveWithAsio(listenFd, std::move(shared), loopCount(), *cap);
  const LocalAddress local = localAddress(listenFd);
  const std::string& listenAddr = local.text;
  const uint16_t localPort = local.port;

  std::vector<EventLoop*> loops;
  for (size_t i = 0; i < loopCount(); ++i) {
    auto* loop = new EventLoop(shared, io, *cap);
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
    cap->awaitRoom();
    const int fd = acceptConnection(listenFd, &peer);
    if (fd < 0) {
      const int err = -fd;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Wakes for a log line about closed connections that falls due meanwhile.
        awaitConnection(listenFd, cap->flushLog());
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
    if (Status adopted = loop->adopt(fd, std::move(peer), localPort); !adopted) {
      backOff("serve connection: " + adopted.error().message);
      continue;
    }
    delay = 0;
  }
}

}  // namespace pb::http
