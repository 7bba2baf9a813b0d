// The floor of an action's file work: in one tight loop, create a temporary file,
// write a ~150-byte request body, close it and rename it to a new name, as the
// helper does for each action. Runs for SECONDS in DIR; prints "ops=N seconds=S".
//
//   file_floor DIR SECONDS
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

double nowSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long long wallNanos() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 0;
  if (argc == 3) {
    std::string_view s = argv[2];
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    if (ec != std::errc() || p != s.data() + s.size()) seconds = 0;
  }
  if (seconds < 1 || seconds > 600) {
    std::fprintf(stderr, "usage: file_floor DIR SECONDS\n");
    return 2;
  }
  const std::string dir = argv[1];
  char body[151];
  std::memset(body, 'x', sizeof body);
  int prefix = std::snprintf(body, sizeof body, "{\"action\":\"bench\",\"id\":\"%lld-000001\",\"pad\":\"",
                             wallNanos());
  body[prefix] = 'x';
  std::memcpy(body + 148, "\"}", 2);
  const size_t bodyLen = 150;

  const double t0 = nowSeconds();
  const double end = t0 + static_cast<double>(seconds);
  unsigned long long ops = 0;
  char name[4096], tmp[4200];
  for (; ops < 200000000ULL; ++ops) {
    if ((ops & 63) == 0 && nowSeconds() >= end) break;
    std::snprintf(name, sizeof name, "%s/req-%lld-%06llu.json", dir.c_str(), wallNanos(), ops + 1);
    std::snprintf(tmp, sizeof tmp, "%s.tmp", name);
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("file_floor: open");
      return 1;
    }
    bool ok = ::write(fd, body, bodyLen) == static_cast<ssize_t>(bodyLen);
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp, name) != 0) {
      std::perror("file_floor: write/rename");
      return 1;
    }
  }
  std::printf("ops=%llu seconds=%.3f\n", ops, nowSeconds() - t0);
  return 0;
}
