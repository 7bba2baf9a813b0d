// Start-up timer: spawns each given program in turn and measures the time from just
// before fork until a ready file appears (watched with inotify), then kills it.
// Programs are interleaved run by run so that machine noise hits them alike.
//
//   start_timer RUNS WARMUP TIMEOUT_MS READY_FILE NAME CMD ARGS... [::: NAME CMD ARGS...]...
//
// Prints one line per measured run: "NAME MICROSECONDS" or "NAME fail REASON".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Program {
  std::string name;
  std::vector<std::string> argv;
};

double nowMicros() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

bool parseInt(std::string_view s, long& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Waits until `base` is created or moved into the watched folder, or the child
// exits, or the time-out passes. Returns "" on success, else the reason.
std::string waitForFile(int inotifyFd, const std::string& path, const std::string& base, pid_t child,
                        long timeoutMs, bool& reaped) {
  const double deadline = nowMicros() + static_cast<double>(timeoutMs) * 1000.0;
  alignas(inotify_event) char buf[8192];
  for (int spins = 0; spins < 1000000; ++spins) {
    if (fileExists(path)) return "";
    double left = deadline - nowMicros();
    if (left <= 0) return "timeout";
    pollfd p{inotifyFd, POLLIN, 0};
    // Short slices so that a child that dies is noticed without a signal handler.
    int slice = left > 20000 ? 20 : static_cast<int>(left / 1000) + 1;
    int r = ::poll(&p, 1, slice);
    if (r > 0) {
      ssize_t n = ::read(inotifyFd, buf, sizeof buf);
      for (ssize_t off = 0; n > 0 && off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->len > 0 && base == ev->name) return "";
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      continue;
    }
    int status;
    if (::waitpid(child, &status, WNOHANG) == child) {
      reaped = true;
      return WIFEXITED(status) ? "exited-" + std::to_string(WEXITSTATUS(status))
                               : "signal-" + std::to_string(WTERMSIG(status));
    }
  }
  return "too-many-wakeups";
}

void endChild(pid_t child) {
  ::kill(child, SIGKILL);
  int status;
  ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0, warmup = 0, timeoutMs = 0;
  if (argc < 7 || !parseInt(argv[1], runs) || !parseInt(argv[2], warmup) || !parseInt(argv[3], timeoutMs) ||
      runs > 100000 || warmup > 1000) {
    std::fprintf(stderr,
                 "usage: start_timer RUNS WARMUP TIMEOUT_MS READY_FILE NAME CMD... [::: NAME CMD...]\n");
    return 2;
  }
  const std::string path = argv[4];
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  std::vector<Program> programs(1);
  for (int i = 5; i < argc; ++i) {
    std::string a = argv[i];
    if (a == ":::") {
      programs.emplace_back();
    } else if (programs.back().name.empty()) {
      programs.back().name = a;
    } else {
      programs.back().argv.push_back(a);
    }
  }
  for (const Program& p : programs) {
    if (p.name.empty() || p.argv.empty()) {
      std::fprintf(stderr, "start_timer: every program needs a name and a command\n");
      return 2;
    }
  }

  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0 || ::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    std::perror("start_timer: inotify");
    return 1;
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  for (long run = 0; run < runs + warmup; ++run) {
    for (size_t k = 0; k < programs.size(); ++k) {
      // Rotate the order so that no program always runs right after another.
      const Program& prog = programs[(k + static_cast<size_t>(run)) % programs.size()];
      ::unlink(path.c_str());
      char drain[8192];
      while (::read(in, drain, sizeof drain) > 0) {
      }
      std::vector<char*> cargv;
      for (const std::string& s : prog.argv) cargv.push_back(const_cast<char*>(s.c_str()));
      cargv.push_back(nullptr);

      const double t0 = nowMicros();
      pid_t child = ::fork();
      if (child < 0) {
        std::perror("start_timer: fork");
        return 1;
      }
      if (child == 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
      }
      bool reaped = false;
      std::string failure = waitForFile(in, path, base, child, timeoutMs, reaped);
      const double t1 = nowMicros();
      if (!reaped) endChild(child);
      if (run < warmup) continue;
      if (failure.empty()) {
        std::printf("%s %.1f\n", prog.name.c_str(), t1 - t0);
      } else {
        std::printf("%s fail %s\n", prog.name.c_str(), failure.c_str());
      }
    }
  }
  ::unlink(path.c_str());
  return 0;
}
