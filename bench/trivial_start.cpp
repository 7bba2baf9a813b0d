// The smallest honest start-up to compare the helper's with: bind a loopback
// listener, then write a ready file (temporary name, then rename) and wait to be
// ended. Built twice: with -static and plain libc calls only, and with
// -DTRIVIAL_WITH_LIBSTDCXX against the shared C++ runtime.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#ifdef TRIVIAL_WITH_LIBSTDCXX
#include <fstream>
#include <string>
#endif

namespace {

int listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) return -1;
  return fd;
}

#ifdef TRIVIAL_WITH_LIBSTDCXX
bool writeReady(const char* path) {
  const std::string target = path;
  const std::string tmp = target + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "{\"pid\":" << ::getpid() << ",\"port\":0}";
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), target.c_str()) == 0;
}
#else
bool writeReady(const char* path) {
  char tmp[4096];
  char body[64];
  if (std::snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) return false;
  int n = std::snprintf(body, sizeof body, "{\"pid\":%d,\"port\":0}", static_cast<int>(::getpid()));
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, body, static_cast<size_t>(n)) == n;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp, path) == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    static const char usage[] = "usage: trivial_start READY_FILE\n";
    ssize_t r = ::write(2, usage, sizeof usage - 1);
    (void)r;
    return 2;
  }
  int fd = listenLoopback();
  if (fd < 0 || !writeReady(argv[1])) return 1;
  // Stay up like a server until the timer ends us; bounded so a lost one cannot linger.
  ::sleep(60);
  return 0;
}
