// POSIX.1-2008, ISO C and the C++ runtime only: the symbol check passes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

int posixCalls(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  struct stat st {};
  ::fstat(fd, &st);
  char buf[16];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::fprintf(stderr, "%zd\n", n);
  return static_cast<int>(n);
}
