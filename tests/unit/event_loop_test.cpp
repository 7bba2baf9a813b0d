// The event loops with many open streams: wakes from another thread reach every
// connection, with every way of making the socket calls and on the Asio driver,
// and a client that leaves detaches its stream. At the cap on connections
// every loop closes what the cap names.
#include "front/http/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "front/http/asio_loop.h"
#include "process/log.h"
#include "support/http_client.h"

namespace pb::http {
namespace {

// Hands out whatever was pushed since the last pull.
class Broadcast final : public StreamSource {
 public:
  bool pull(StreamOutput& out) override {
    std::lock_guard<std::mutex> lock(m_);
    out.append(pending_);
    pending_.clear();
    return true;
  }
  void attach(std::function<void()> wake) override {
    std::lock_guard<std::mutex> lock(m_);
    wake_ = std::move(wake);
  }
  void detach() override {
    std::lock_guard<std::mutex> lock(m_);
    wake_ = nullptr;
    ++detached_;
  }
  void push(const std::string& bytes) {
    std::function<void()> wake;
    {
      std::lock_guard<std::mutex> lock(m_);
      pending_ += bytes;
      wake = wake_;
    }
    if (wake) wake();
  }
  bool attached() {
    std::lock_guard<std::mutex> lock(m_);
    return wake_ != nullptr;
  }
  int detached() {
    std::lock_guard<std::mutex> lock(m_);
    return detached_;
  }

 private:
  std::mutex m_;
  std::string pending_;
  std::function<void()> wake_;
  int detached_ = 0;
};

// Reads from `fd` until `want` has arrived at the end of what it read (5 s at most).
bool readUntil(int fd, std::string& got, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!got.ends_with(want)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Hands the server's end of a new connection to a loop; returns the client's end.
using Connect = std::function<int()>;

// Opens `streams` event streams through `connect`, pushes three events to every
// one from another thread, then closes the clients.
void wakesReachEveryStream(int streams,
                           const std::function<Connect(std::shared_ptr<const Handler>)>& serveOn) {
  const int kStreams = streams;
  std::mutex m;
  std::vector<std::shared_ptr<Broadcast>> sources;
  auto handler = std::make_shared<const Handler>([&](ResponseWriter& w, const Request&) {
    auto source = std::make_shared<Broadcast>();
    {
      std::lock_guard<std::mutex> lock(m);
      sources.push_back(source);
    }
    w.header().set("Content-Type", "text/event-stream");
    w.stream(source);
  });
  const Connect connect = serveOn(handler);
  std::vector<int> clients;
  for (int i = 0; i < kStreams; ++i) {
    const int client = connect();
    ASSERT_GE(client, 0);
    clients.push_back(client);
    const std::string request = "GET /events HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }
  for (int fd : clients) {
    std::string got;
    ASSERT_TRUE(readUntil(fd, got, "Transfer-Encoding: chunked\r\n\r\n")) << got;
  }
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(sources.size(), static_cast<size_t>(kStreams));
  }
  for (int round = 0; round < 3; ++round) {
    const std::string event = "data: " + std::to_string(round) + "\n\n";
    std::thread pusher([&] {
      for (auto& s : sources) s->push(event);
    });
    pusher.join();
    char line[16];
    snprintf(line, sizeof line, "%zx\r\n", event.size());
    for (int fd : clients) {
      std::string got;
      ASSERT_TRUE(readUntil(fd, got, line + event + "\r\n")) << "round " << round << ": " << got;
    }
  }
  for (int fd : clients) ::close(fd);
  // Every stream is detached once its client has gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int detached = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    detached = 0;
    for (auto& s : sources) detached += s->detached();
    if (detached == kStreams) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(detached, kStreams);
}

// Starts an epoll loop with `io` under `cap`; its connections come from socket pairs.
Connect epollLoop(std::shared_ptr<const Handler> handler, IoMode io, SharedCap& cap) {
  // Loops serve for the life of the process, as the server's do.
  auto* loop = new EventLoop(std::move(handler), io, cap);
  EXPECT_TRUE(loop->start());
  return [loop] {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    if (::fcntl(sv[0], F_SETFL, O_NONBLOCK) != 0 || !loop->adopt(sv[0], "127.0.0.1:1", 1)) return -1;
    return sv[1];
  };
}

// Starts an Asio loop under `cap`; its connections come over loopback TCP.
Connect asioLoop(std::shared_ptr<const Handler> handler, SharedCap& cap) {
  // The loop, and the listener its connections come from, live as long as the process.
  auto* loop = new AsioLoop(std::move(handler), cap);
  EXPECT_TRUE(loop->start());
  static asio::io_context accepting;
  static std::list<asio::ip::tcp::acceptor> listeners;
  auto* listener =
      &listeners.emplace_back(accepting, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  return [loop, listener] {
    const int client = testing::connectLoopback(listener->local_endpoint().port());
    asio::error_code ec;
    asio::ip::tcp::socket server = listener->accept(loop->context(), ec);
    if (ec || client < 0) return -1;
    loop->adopt(std::move(server), "127.0.0.1:1", 1);
    return client;
  };
}

TEST(EventLoop, WakesReachEveryStreamFromAnotherThread) {
  for (IoMode io : {IoMode::Plain, IoMode::Ring}) {
    SCOPED_TRACE(io == IoMode::Ring ? "ring" : "plain");
    wakesReachEveryStream(1000, [io](std::shared_ptr<const Handler> handler) -> Connect {
      // The cap serves for the life of the process, as the server's does.
      return epollLoop(std::move(handler), io, *new SharedCap(1000));
    });
  }
}

TEST(AsioLoop, WakesReachEveryStreamFromAnotherThread) {
  wakesReachEveryStream(300, [](std::shared_ptr<const Handler> handler) -> Connect {
    return asioLoop(std::move(handler), *new SharedCap(1000));
  });
}

// Whether the peer of `fd` has closed its end (waits up to `ms`).
bool closedByLoop(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char sink[4096];
  for (;;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN;
  }
}

// The acceptor's wait for room, on a thread of its own so that a wait that
// never ends fails the test instead of hanging it.
bool roomWithin(SharedCap& cap, int ms) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([&cap, done] {
    cap.awaitRoom();
    *done = true;
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!*done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return *done;
}

// At the cap the loop closes the connection the cap names: the one that has
// waited longest for a head (a byte does not count, an answer does), never a
// stream while a waiting connection can go, and the line tells of it.
void closesWhatTheCapNames(
    const std::function<Connect(std::shared_ptr<const Handler>, SharedCap&)>& serveOn) {
  constexpr uint64_t kCap = 3;
  auto handler = std::make_shared<const Handler>([](ResponseWriter& w, const Request& r) {
    if (r.path == "/events") {
      w.header().set("Content-Type", "text/event-stream");
      w.stream(std::make_shared<Broadcast>());
    } else {
      w.write("ok");
    }
  });
  // The cap serves for the life of the process, as the server's does.
  auto* cap = new SharedCap(kCap);
  const Connect open = serveOn(handler, *cap);
  auto connect = [&](const std::string& bytes) {
    EXPECT_LT(cap->count(), kCap);
    const int client = open();
    EXPECT_GE(client, 0);
    if (!bytes.empty()) {
      EXPECT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    return client;
  };
  int logPipe[2];
  ASSERT_EQ(::pipe2(logPipe, O_NONBLOCK | O_CLOEXEC), 0);
  setLogFd(logPipe[1]);

  // `answered` comes first, but its answer makes its wait younger than `trickling`'s.
  const int answered = connect("");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int trickling = connect("G");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int stream = connect("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string request = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::write(answered, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string got;
  ASSERT_TRUE(readUntil(stream, got, "Transfer-Encoding: chunked\r\n\r\n")) << got;
  got.clear();
  ASSERT_TRUE(readUntil(answered, got, "\r\n\r\nok")) << got;
  ASSERT_EQ(::write(trickling, "E", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ASSERT_TRUE(roomWithin(*cap, 5000));
  EXPECT_TRUE(closedByLoop(trickling, 1000));
  EXPECT_FALSE(closedByLoop(answered, 50));
  const int fresh = connect("G");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(roomWithin(*cap, 5000));
  EXPECT_TRUE(closedByLoop(answered, 1000));
  EXPECT_FALSE(closedByLoop(stream, 50));
  EXPECT_FALSE(closedByLoop(fresh, 50));

  cap->flushLog();
  setLogFd(2);
  char line[512] = {};
  ASSERT_GT(::read(logPipe[0], line, sizeof line - 1), 0);
  EXPECT_NE(std::string(line).find(" connection limit " + std::to_string(kCap) +
                                   " reached: closed 1 idle connections\n"),
            std::string::npos)
      << line;
  for (int fd : {trickling, answered, stream, fresh, logPipe[0], logPipe[1]}) ::close(fd);
}

// A connection whose answer is being sent is never closed for room, however
// long the acceptor waits; once the client has read it all and the connection
// waits for a head, the loop tells the cap, and the acceptor's wait ends with it.
void leavesABusyConnectionAlone(
    const std::function<Connect(std::shared_ptr<const Handler>, SharedCap&)>& serveOn) {
  // More than the socket buffers on both sides hold, so the answer stays unsent until read.
  constexpr size_t kAnswerBytes = 32 << 20;
  auto handler = std::make_shared<const Handler>(
      [](ResponseWriter& w, const Request&) { w.write(std::string(kAnswerBytes, 'x')); });
  // The cap serves for the life of the process, as the server's does.
  auto* cap = new SharedCap(1);
  const int client = serveOn(handler, *cap)();
  ASSERT_GE(client, 0);
  const std::string request = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The first bytes of the answer: its handler has run (making 32 MiB takes a
  // while under a sanitizer on a busy machine).
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);

  auto room = std::make_shared<std::atomic<bool>>(false);
  std::thread([cap, room] {
    cap->awaitRoom();
    *room = true;
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(*room);

  // The whole answer comes: the connection was not closed while sending it.
  size_t received = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received < kAnswerBytes && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(client, buf, sizeof buf);
    ASSERT_GT(n, 0) << "after " << received << " bytes";
    received += static_cast<size_t>(n);
  }
  ASSERT_GE(received, kAnswerBytes);
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) closed = closedByLoop(client, 100);
  EXPECT_TRUE(closed);
  for (int i = 0; i < 500 && !*room; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*room);
  ::close(client);
}

TEST(EventLoop, ClosesWhatTheCapNamesToMakeRoom) {
  for (IoMode io : {IoMode::Plain, IoMode::Ring}) {
    SCOPED_TRACE(io == IoMode::Ring ? "ring" : "plain");
    closesWhatTheCapNames([io](std::shared_ptr<const Handler> handler, SharedCap& cap) {
      return epollLoop(std::move(handler), io, cap);
    });
  }
}

TEST(AsioLoop, ClosesWhatTheCapNamesToMakeRoom) {
  closesWhatTheCapNames(asioLoop);
}

TEST(EventLoop, LeavesABusyConnectionAloneUntilItWaits) {
  for (IoMode io : {IoMode::Plain, IoMode::Ring}) {
    SCOPED_TRACE(io == IoMode::Ring ? "ring" : "plain");
    leavesABusyConnectionAlone([io](std::shared_ptr<const Handler> handler, SharedCap& cap) {
      return epollLoop(std::move(handler), io, cap);
    });
  }
}

TEST(AsioLoop, LeavesABusyConnectionAloneUntilItWaits) {
  leavesABusyConnectionAlone(asioLoop);
}

}  // namespace
}  // namespace pb::http
