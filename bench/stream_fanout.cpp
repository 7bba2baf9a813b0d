// Live /state fan-out: opens STREAMS event streams on the helper at PORT, then
// replaces IPC/state.json CHANGES times (new file, then rename, as a plugin
// does), each time waiting until every stream has delivered that state before
// the next. Prints one line:
//   "streams=S changes=C delivered=D missing=M p50_us=.. p99_us=.. max_us=.."
// where the latencies run from the rename to each stream's receipt.
//
//   stream_fanout PORT IPC STREAMS CHANGES
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int64_t nowMicros() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int openStream(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool replaceState(const std::string& ipc, const std::string& body) {
  const std::string tmp = ipc + "/state.json.fanout", dst = ipc + "/state.json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(fd);
  return ok && ::rename(tmp.c_str(), dst.c_str()) == 0;
}

// The data line a state {"n":N} arrives as.
std::string marker(int n) {
  return "data: {\"n\":" + std::to_string(n) + "}\n";
}

struct Stream {
  int fd = -1;
  std::string in;  // bytes received since the last marker found
  bool open = true;
};

// Reads every stream until each has shown `mark` or `timeoutUs` passes; adds
// each receipt's delay from `since` to `delays`; returns how many never showed it.
size_t await(std::vector<Stream>& streams, const std::string& mark, int64_t since, int64_t timeoutUs,
             std::vector<int64_t>& delays) {
  std::vector<bool> seen(streams.size(), false);
  size_t left = streams.size();
  std::vector<pollfd> fds(streams.size());
  char buf[65536];
  while (left > 0) {
    const int64_t wait = since + timeoutUs - nowMicros();
    if (wait <= 0) break;
    for (size_t i = 0; i < streams.size(); ++i) {
      fds[i] = {seen[i] || !streams[i].open ? -1 : streams[i].fd, POLLIN, 0};
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait / 1000 + 1)) <= 0) continue;
    const int64_t now = nowMicros();
    for (size_t i = 0; i < streams.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(streams[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        streams[i].open = false;
        continue;
      }
      streams[i].in.append(buf, static_cast<size_t>(n));
      size_t at = streams[i].in.find(mark);
      if (at == std::string::npos) continue;
      streams[i].in.erase(0, at + mark.size());
      seen[i] = true;
      --left;
      delays.push_back(now - since);
    }
  }
  return left;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: stream_fanout PORT IPC STREAMS CHANGES\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string ipc = argv[2];
  const int count = std::atoi(argv[3]);
  const int changes = std::atoi(argv[4]);
  if (port <= 0 || count <= 0 || changes <= 0) {
    std::fprintf(stderr, "stream_fanout: bad arguments\n");
    return 2;
  }
  if (!replaceState(ipc, "{\"n\":0}")) {
    std::perror("stream_fanout: state.json");
    return 1;
  }
  std::vector<Stream> streams(static_cast<size_t>(count));
  for (Stream& s : streams) {
    s.fd = openStream(port);
    if (s.fd < 0) {
      std::perror("stream_fanout: connect");
      return 1;
    }
  }
  std::vector<int64_t> delays, ignored;
  if (size_t missing = await(streams, marker(0), nowMicros(), 10000000, ignored); missing > 0) {
    std::fprintf(stderr, "stream_fanout: %zu streams never sent the first state\n", missing);
    return 1;
  }
  size_t missing = 0;
  for (int c = 1; c <= changes; ++c) {
    const int64_t t0 = nowMicros();
    if (!replaceState(ipc, "{\"n\":" + std::to_string(c) + "}")) {
      std::perror("stream_fanout: state.json");
      return 1;
    }
    missing += await(streams, marker(c), t0, 5000000, delays);
  }
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) {
    return delays.empty() ? -1 : delays[std::min(delays.size() - 1, static_cast<size_t>(q * delays.size()))];
  };
  std::printf("streams=%d changes=%d delivered=%zu missing=%zu p50_us=%lld p99_us=%lld max_us=%lld\n", count,
              changes, delays.size(), missing, static_cast<long long>(at(0.5)),
              static_cast<long long>(at(0.99)), static_cast<long long>(delays.empty() ? -1 : delays.back()));
  for (Stream& s : streams) ::close(s.fd);
  return missing == 0 ? 0 : 1;
}
