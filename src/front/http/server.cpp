#include "front/http/server.h"

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "front/http/driver_choice.h"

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
#ifdef EHOSTDOWN  // not in POSIX; Linux and the BSDs have it
    case EHOSTDOWN:
#endif
#ifdef ENONET  // Linux's alone
    case ENONET:
#endif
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

Status serve(int listenFd, Handler handler, IoMode io, uint64_t maxConnections) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  // The cap and the loops serve for the rest of the process's life, so they are never freed.
  auto* cap = new SharedCap(maxConnections);
  return serveWithDriver(listenFd, std::move(shared), io, loopCount(), *cap);
}

}  // namespace pb::http
