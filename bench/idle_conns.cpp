// Idle keep-alive connections: opens N connections to 127.0.0.1:PORT, sends one
// "GET PATH" on each, reads the answers, then holds every connection open and idle
// until standard input closes (or HOLD_SECONDS pass). Prints
//   "opened=A answered=B ok=C failed=D" once all are settled, then on exit
//   "held=E" (connections the server had not closed).
//
//   idle_conns PORT N PATH HOLD_SECONDS
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class State { Connecting, Waiting, Answered, Failed };

struct Conn {
  int fd = -1;
  State state = State::Connecting;
  std::string head;  // first bytes of the answer, enough for the status line
};

double nowSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool parseInt(std::string_view s, long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

void raiseFileLimit(rlim_t want) {
  rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur >= want) return;
  rlimit up{want, rl.rlim_max >= want ? rl.rlim_max : want};
  if (::setrlimit(RLIMIT_NOFILE, &up) != 0) {
    up = {rl.rlim_max, rl.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &up);
  }
}

int startConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0, n = 0, hold = 0;
  if (argc != 5 || !parseInt(argv[1], port) || port < 1 || port > 65535 || !parseInt(argv[2], n) || n < 1 ||
      n > 60000 || !parseInt(argv[4], hold) || hold > 3600) {
    std::fprintf(stderr, "usage: idle_conns PORT N PATH HOLD_SECONDS\n");
    return 2;
  }
  raiseFileLimit(static_cast<rlim_t>(n) + 64);
  const std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns(static_cast<size_t>(n));
  long started = 0, inFlight = 0, settled = 0;
  const long maxInFlight = 128;  // keep the listener's backlog from overflowing
  const double deadline = nowSeconds() + 60.0;
  std::vector<epoll_event> events(512);

  while (settled < n && nowSeconds() < deadline) {
    while (started < n && inFlight < maxInFlight) {
      Conn& c = conns[static_cast<size_t>(started)];
      c.fd = startConnect(static_cast<int>(port));
      if (c.fd < 0) {
        c.state = State::Failed;
        ++settled;
      } else {
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = static_cast<uint64_t>(started);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        ++inFlight;
      }
      ++started;
    }
    int got = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < got; ++i) {
      Conn& c = conns[events[static_cast<size_t>(i)].data.u64];
      if (c.state == State::Connecting && (events[static_cast<size_t>(i)].events & EPOLLOUT)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size())) {
          c.state = State::Failed;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          --inFlight;
          ++settled;
          continue;
        }
        c.state = State::Waiting;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = events[static_cast<size_t>(i)].data.u64;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      } else if (c.state == State::Waiting &&
                 (events[static_cast<size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        char buf[4096];
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.head.append(buf, static_cast<size_t>(r < 32 ? r : 32));
          c.state = State::Answered;
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.state = State::Failed;
        } else {
          continue;
        }
        // The rest of the answer is drained at the end; an idle connection needs no watching.
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        --inFlight;
        ++settled;
      }
    }
  }

  long opened = 0, answered = 0, ok = 0, failed = 0;
  for (const Conn& c : conns) {
    if (c.fd >= 0 && c.state != State::Failed) ++opened;
    if (c.state == State::Answered) {
      ++answered;
      if (c.head.rfind("HTTP/1.1 200 ", 0) == 0 || c.head.rfind("HTTP/1.0 200 ", 0) == 0) ++ok;
    }
    if (c.state == State::Failed) ++failed;
  }
  std::printf("opened=%ld answered=%ld ok=%ld failed=%ld\n", opened, answered, ok, failed);
  std::fflush(stdout);

  // Hold until standard input closes or the hold time passes.
  const double holdUntil = nowSeconds() + static_cast<double>(hold);
  while (nowSeconds() < holdUntil) {
    pollfd p{0, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r > 0) {
      char b[256];
      if (::read(0, b, sizeof b) <= 0) break;
    }
  }

  // A connection still held is one the server has not closed: reading gives
  // leftover answer bytes or EAGAIN, never end-of-stream.
  long held = 0;
  for (const Conn& c : conns) {
    if (c.state != State::Answered) continue;
    bool closed = false;
    char buf[65536];
    for (int k = 0; k < 64; ++k) {
      ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) continue;
      closed = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    if (!closed) ++held;
  }
  std::printf("held=%ld\n", held);
  std::fflush(stdout);
  return 0;
}
