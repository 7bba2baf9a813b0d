// Tools of the load and fault tests: a plugin heartbeat kept fresh, counts of a
// process's descriptors and threads, and the figures the tests print for
// docs/reliability.md. They talk HTTP through support/http_client.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {

// Prints one measured figure; scripts/reliability-report.sh collects these lines.
inline void figure(const std::string& name, const std::string& value) {
  std::printf("[figure] %s = %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

// Counts divided by PB_RELIABILITY_SCALE (default 1), for slow sanitizer builds.
inline int scaled(int n) {
  const char* s = std::getenv("PB_RELIABILITY_SCALE");
  int d = s != nullptr ? std::atoi(s) : 1;
  return d > 1 ? std::max(1, n / d) : n;
}

// Keeps `ipc`/heartbeat.json fresh (replaced every 250 ms) so the helper's
// watchdog never ends a long test; stops on destruction.
class HeartbeatWriter {
 public:
  explicit HeartbeatWriter(std::string ipc) : ipc_(std::move(ipc)) {
    beat();
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        beat();
      }
    });
  }
  ~HeartbeatWriter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void beat() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string tmp = ipc_ + "/heartbeat.json.new";
    writeFile(tmp, "{\"ts_ms\":" + std::to_string(ms) + "}");
    ::rename(tmp.c_str(), (ipc_ + "/heartbeat.json").c_str());
  }

  std::string ipc_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Entries of a /proc folder such as /proc/PID/fd or /proc/PID/task; -1 when unreadable.
inline int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  return count;
}
inline int openDescriptors(pid_t pid) {
  return countEntries("/proc/" + std::to_string(pid) + "/fd");
}
inline int liveThreads(pid_t pid) {
  return countEntries("/proc/" + std::to_string(pid) + "/task");
}

// Waits up to `seconds` for the process to hold no more descriptors and
// threads than given; true when it does.
inline bool settlesTo(pid_t pid, int fds, int threads, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (openDescriptors(pid) <= fds && liveThreads(pid) <= threads) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The process's descriptors and threads once they have stopped changing for
// 200 ms (at most 5 s): its resting counts, whatever threads a runtime adds.
inline std::pair<int, int> restingCounts(pid_t pid) {
  std::pair<int, int> last{openDescriptors(pid), liveThreads(pid)};
  for (int i = 0; i < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::pair<int, int> now{openDescriptors(pid), liveThreads(pid)};
    if (now == last) break;
    last = now;
  }
  return last;
}

// Raises this process's descriptor limit (and so that of the helpers it starts)
// to at least `want`, within the hard limit; returns the soft limit now in force.
inline rlim_t raiseFileLimit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// Waits up to `seconds` until `text` appears in the helper's standard error.
inline bool waitForLog(const HelperProcess& p, const std::string& text, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (p.stderrText().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pb::testing
