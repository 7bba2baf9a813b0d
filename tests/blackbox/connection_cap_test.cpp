// Another local user opens far more idle connections than the helper has
// descriptors for: the helper closes the ones that have waited longest for a
// request head, keeps descriptors for its own files, and goes on serving.
#include "front/http/connection_cap.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/reliability_support.h"
#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

constexpr uint64_t kDescriptorLimit = 64;
constexpr int kIdleConnections = 100;

// The count in helper-alive.json; -1 when unreadable.
long aliveCount(const std::string& ipc) {
  const std::string text = readFile(ipc + "/helper-alive.json");
  const size_t at = text.find("\"count\":");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 8);
}

// Keeps `count` connections open, each having sent the first byte of a head
// and nothing more; those the helper closes are opened again every 100 ms,
// so the helper stays at its cap without the test taking all the processors.
class IdleCrowd {
 public:
  IdleCrowd(int port, int count) : port_(port) {
    for (int i = 0; i < count; ++i) fds_.push_back(open());
    thread_ = std::thread([this] { run(); });
  }
  ~IdleCrowd() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Connections the helper has closed so far.
  int closedByHelper() const { return closed_; }

 private:
  int open() {
    const int fd = connectLoopback(port_);
    if (fd >= 0 && ::send(fd, "G", 1, MSG_NOSIGNAL) != 1) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    std::vector<pollfd> polled(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) fds_[i] = open();
        polled[i] = {fds_[i], POLLIN, 0};
      }
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (polled[i].revents == 0) continue;
        char sink[256];
        // The helper answers nothing to one byte: anything here is its close.
        if (::recv(fds_[i], sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
        ::close(fds_[i]);
        fds_[i] = -1;
        ++closed_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// 100 connections against a limit of 64 descriptors: for 12 s the alive
// count moves, the helper stays up, and the page, /state and /action answer;
// the log tells of the closed connections at most once a second.
TEST(ConnectionLimit, IdleConnectionsBeyondTheLimitDoNotStopTheHelper) {
  RunningHelper h({}, kDescriptorLimit);
  HeartbeatWriter heartbeat(h.ipc.path());
  writeFile(h.web / "index.html", "<title>the page</title>");
  writeFile(h.ipc / "state.json", "{\"version\":7}");

  IdleCrowd crowd(h.port, kIdleConnections);
  const auto start = std::chrono::steady_clock::now();
  long lastAlive = aliveCount(h.ipc.path());
  auto lastMove = start;
  int rounds = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(12)) {
    SCOPED_TRACE("round " + std::to_string(++rounds));
    {
      HttpClient page(h.port, 5000);
      auto r = page.roundTrip("GET", "/");
      ASSERT_TRUE(r) << h.process().stderrText();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "<title>the page</title>");
    }
    {
      HttpClient state(h.port, 5000);
      auto r = state.roundTrip("GET", "/state");
      ASSERT_TRUE(r) << h.process().stderrText();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "{\"version\":7}");
    }
    {
      HttpClient action(h.port, 5000);
      auto r = action.roundTrip("POST", "/action?type=ping");
      ASSERT_TRUE(r) << h.process().stderrText();
      EXPECT_EQ(r->status, 202);
    }
    const long alive = aliveCount(h.ipc.path());
    const auto now = std::chrono::steady_clock::now();
    if (alive > lastAlive) {
      lastAlive = alive;
      lastMove = now;
    }
    // The alive file is rewritten every second.
    EXPECT_LT(now - lastMove, std::chrono::milliseconds(2500)) << h.process().stderrText();
    ASSERT_EQ(h.process().waitExit(0), -1) << h.process().stderrText();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_GE(lastAlive, 12);
  EXPECT_GT(crowd.closedByHelper(),
            kIdleConnections - static_cast<int>(http::connectionCap(kDescriptorLimit)));
  ASSERT_EQ(h.process().waitExit(0), -1) << h.process().stderrText();

  const std::string log = h.process().stderrText();
  EXPECT_EQ(log.find("too many open files"), std::string::npos) << log;
  EXPECT_EQ(log.find("unusable"), std::string::npos) << log;
  // Lines of the closed connections: the cap's own figure, never two within a second.
  const std::regex line(
      "([0-9]{2}):([0-9]{2})\\.([0-9]{3})Z connection limit ([0-9]+) reached: closed ([0-9]+) "
      "idle connections\n");
  int lines = 0;
  long closed = 0;
  long previousMillis = -1;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    ++lines;
    EXPECT_EQ(std::stoull(m[4]), http::connectionCap(kDescriptorLimit));
    closed += std::stol(m[5]);
    const long millis = std::stol(m[1]) * 60000 + std::stol(m[2]) * 1000 + std::stol(m[3]);
    if (previousMillis >= 0 && millis > previousMillis) {
      EXPECT_GE(millis - previousMillis, 1000) << log;
    }
    previousMillis = millis;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(lines, 2) << log;
  EXPECT_LE(lines, seconds.count() + 2) << log;
  EXPECT_GT(closed, 0);
  figure("cap.served", std::to_string(rounds) +
                           " rounds of page, /state and /action, all answered; alive count " +
                           std::to_string(lastAlive));
  figure("cap.closed", std::to_string(crowd.closedByHelper()) +
                           " idle connections closed by the helper, told in " + std::to_string(lines) +
                           " log lines (" + std::to_string(closed) + " in all)");
}

}  // namespace
}  // namespace pb::testing
