#include "front/http/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace pb::http {

// Provisional: answers every request 404 until the full server lands.
Status serve(int listenFd, Handler) {
  for (;;) {
    pollfd p{listenFd, POLLIN, 0};
    ::poll(&p, 1, -1);
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Error{"accept tcp: " + systemReason(errno), errno};
    }
    std::thread([fd] {
      std::string buf;
      char tmp[4096];
      for (;;) {
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        size_t end;
        while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
          buf.erase(0, end + 4);
          static const char reply[] =
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n";
          if (::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL) < 0) break;
        }
      }
      ::close(fd);
    }).detach();
  }
}

}  // namespace pb::http
