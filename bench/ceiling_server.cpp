// The in-memory ceiling: the least an HTTP server can do to give the helper's
// answers. At start it loads IPC/state.json, every file of IPC/renders/ and
// WEB/index.html into memory with their answers' heads built; then one thread
// per core, each with its own listener (SO_REUSEPORT) and epoll loop, answers
// each request with one receive and one gathered send, no file work. It gives
// the helper's headers, 304 for If-Modified-Since (as the helper decides it),
// one byte range, and for POST /action exactly the file work an action needs:
// create the temporary file, write the request, close, rename to a new req- name.
// Nothing a real server must do (a changed file, errors, limits) is done here.
//
//   ceiling_server PORT IPC WEB
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr size_t kReceiveBytes = 16 * 1024;
constexpr int kMaxEvents = 256;

// One answer held in memory. An empty `type` leaves out the Content-Type line, which /state uses
// because its `extraHeads` already carry one.
struct Resource {
  std::string body;
  std::string type;
  std::string extraHeads;   // the fixed fields after the status line, before Date
  long long modified = -1;  // seconds, or -1: no Last-Modified, no 304
};

// Filled by load before the loops start and only read afterwards, so the threads share it without
// a lock and queued answers can point straight into the bodies. std::less<> lets find take a
// string_view without building a string.
std::map<std::string, Resource, std::less<>> resources;
std::string ipcDir;
std::atomic<unsigned long long> actionSeq{0};

std::string httpDate(time_t t) {
  char buf[64];
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The seconds since 1970 of a date in exactly the form httpDate writes, or -1 when it does not
// parse or has text after it. The copy is there because strptime needs a terminated string; timegm
// reads the fields as UTC.
long long parseHttpDate(std::string_view text) {
  struct tm tm {};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return -1;
  return static_cast<long long>(timegm(&tm));
}

// Reads a regular file whole. On false neither `out` nor `modified` has been touched, which lets
// load keep its defaults.
bool loadFile(const std::string& path, std::string& out, long long& modified) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Reading may stop before the size fstat gave, for instance when the file shrank meanwhile; the
  // body is then cut to the bytes that were read.
  out.resize(got);
  modified = st.st_mtim.tv_sec;
  ::close(fd);
  return true;
}

void load(const std::string& ipc, const std::string& web) {
  Resource state;
  long long ignored = 0;
  if (!loadFile(ipc + "/state.json", state.body, ignored))
    state.body = "{\"version\":0,\"phase\":\"starting\"}";
  // `modified` stays -1 for the state, so it is sent without Last-Modified and never answered with
  // 304.
  state.extraHeads = "Cache-Control: no-store\r\nContent-Type: application/json\r\n";
  resources["/state"] = std::move(state);
  if (DIR* d = ::opendir((ipc + "/renders").c_str())) {
    while (dirent* e = ::readdir(d)) {
      Resource r;
      // Skips "." and ".." along with hidden files, and whatever loadFile refuses, such as a
      // subdirectory.
      if (e->d_name[0] == '.' || !loadFile(ipc + "/renders/" + e->d_name, r.body, r.modified)) continue;
      r.type = std::string_view(e->d_name).ends_with(".png") ? "image/png" : "application/octet-stream";
      resources[std::string("/renders/") + e->d_name] = std::move(r);
    }
    ::closedir(d);
  }
  Resource page;
  if (loadFile(web + "/index.html", page.body, page.modified)) {
    page.type = "text/html; charset=utf-8";
    resources["/"] = std::move(page);
  }
}

// The value of header `name` (lower case) in the request head, or "".
std::string_view headerValue(std::string_view head, std::string_view name) {
  // Starting at the first line end skips the request line. The head passed in keeps the line end
  // of its last field, so the search stops when nothing follows that one.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    if (line.size() > name.size() && line[name.size()] == ':') {
      bool same = true;
      // Setting bit 0x20 lowers an ASCII capital ('I', 0x49, becomes 'i', 0x69) and leaves '-'
      // (0x2D) as it is, so only the request's side needs folding.
      for (size_t i = 0; i < name.size() && same; ++i) same = (line[i] | 0x20) == name[i];
      if (same) {
        std::string_view v = line.substr(name.size() + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
      }
    }
    pos = end;
  }
  return {};
}

// The whole of `s` as a decimal number; -1 when it is empty, too large or followed by anything
// else ("12a"). A minus sign is accepted, so callers test the sign or the range themselves.
long long number(std::string_view s) {
  long long v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : -1;
}

// One write of the request file as the helper writes it; false on failure.
bool writeAction(std::string_view query) {
  char name[512], tmp[600];
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long long nanos = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  // The counter is shared by all loops, so two actions taken in the same nanosecond still get
  // different names and ids.
  const unsigned long long seq = actionSeq.fetch_add(1) + 1;
  std::snprintf(name, sizeof name, "%s/req-%lld-%06llu.json", ipcDir.c_str(), nanos, seq);
  std::snprintf(tmp, sizeof tmp, "%s.tmp", name);
  std::string body =
      "{\"action\":\"bench\",\"id\":\"" + std::to_string(nanos) + "-" + std::to_string(seq) + "\"";
  if (query.find("x=1") != std::string_view::npos) body += ",\"x\":\"1\"";
  body += "}";
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  // close stands first so that it runs even after a failed write. The rename happens only when
  // both succeeded, so the final name never shows a partly written request.
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp, name) == 0;
}

// Belongs to the one loop that accepted it, so it needs no lock. `out` points into `heads` and
// into the bodies in `resources`; `heads` must therefore keep its strings until they are sent.
struct Connection {
  int fd = -1;
  std::string in;
  std::deque<std::string> heads;  // the heads of the answers still going out
  std::vector<iovec> out;         // what is left to send, in order
  size_t sent = 0;                // of out, the first whole iovecs already sent
};

class Loop {
 public:
  explicit Loop(int port) : port_(port) {}

  void run() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Every loop binds the same port, which works because SO_REUSEPORT is set on each listener
    // before bind. A failure in any thread ends the whole process.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4096) != 0) {
      std::perror("ceiling_server: listen");
      std::exit(1);
    }
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer marks the listener; the other registrations carry their Connection.
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, listener_, &ev);
    epoll_event events[kMaxEvents];
    for (;;) {
      int n = ::epoll_wait(ep_, events, kMaxEvents, -1);
      if (n < 0 && errno != EINTR) return;
      refreshDate();
      // An interrupted wait gives n = -1 and the loop body is skipped. A descriptor appears at
      // most once in a batch, so a connection deleted here is not met again further on in
      // `events`.
      for (int i = 0; i < n; ++i) {
        if (events[i].data.ptr == nullptr) {
          acceptAll();
          continue;
        }
        auto* c = static_cast<Connection*>(events[i].data.ptr);
        if (events[i].events & EPOLLOUT) {
          if (!flush(*c)) {
            end(c);
            continue;
          }
          // While answers are waiting only EPOLLOUT is asked for, so a client that does not read
          // gets no further requests taken in. Polling is level-triggered: input that arrived
          // meanwhile is reported once EPOLLIN is back.
          if (c->out.empty()) watch(*c, EPOLLIN);
          continue;
        }
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(c);
      }
    }
  }

 private:
  void refreshDate() {
    const time_t now = ::time(nullptr);
    // Formats the date at most once a second. It starts from second 0, so the first wake-up fills
    // `date_` before any answer uses it.
    if (now != dateSecond_) {
      dateSecond_ = now;
      date_ = "Date: " + httpDate(now) + "\r\n";
    }
  }

  void acceptAll() {
    for (;;) {
      // Takes connections until accept4 fails, normally because none is waiting; the
      // level-triggered listener reports any that are left.
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* c = new Connection;
      c->fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void watch(Connection& c, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Closing the descriptor also takes it out of the epoll set. The pointer is dead afterwards, so
  // callers must leave the connection alone.
  void end(Connection* c) {
    ::close(c->fd);
    delete c;
  }

  // Takes in one receive and answers every complete request in the buffer, so pipelined requests
  // leave together in one send. May delete `c`.
  void receive(Connection* c) {
    char buf[kReceiveBytes];
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      end(c);
      return;
    }
    if (n < 0) return;
    c->in.append(buf, static_cast<size_t>(n));
    size_t used = 0;
    for (;;) {
      std::string_view rest = std::string_view(c->in).substr(used);
      const size_t headEnd = rest.find("\r\n\r\n");
      if (headEnd == std::string_view::npos) break;
      // Keeps the line end of the last field but not the blank line, as headerValue expects.
      std::string_view head = rest.substr(0, headEnd + 2);
      const long long length = number(headerValue(head, "content-length"));
      // A missing, malformed or negative length counts as no body.
      const size_t bodyLen = length > 0 ? static_cast<size_t>(length) : 0;
      // The body has not fully arrived; the request stays in `in` and is looked at again after the
      // next receive.
      if (rest.size() < headEnd + 4 + bodyLen) break;
      answer(*c, head);
      used += headEnd + 4 + bodyLen;
    }
    c->in.erase(0, used);
    // Bounds what an unfinished request may hold: once more than 65536 bytes remain unanswered,
    // the connection is closed.
    if (c->in.size() > 64 * 1024) {
      end(c);
      return;
    }
    if (c->out.empty()) return;
    if (!flush(*c)) {
      end(c);
      return;
    }
    if (!c->out.empty()) watch(*c, EPOLLOUT);
  }

  void answer(Connection& c, std::string_view head) {
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    std::string_view method = head.substr(0, sp1);
    std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view path = target.substr(0, target.find('?'));
    // For "/action?x=1" the path is "/action" and the query "x=1", with the question mark skipped.
    std::string_view query =
        path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
    std::string h;
    h.reserve(320);
    if (method == "POST" && path == "/action") {
      h = writeAction(query) ? "HTTP/1.1 202 Accepted\r\n" : "HTTP/1.1 500 Internal Server Error\r\n";
      h += date_;
      h += "Content-Length: 0\r\n\r\n";
      push(c, std::move(h), {});
      return;
    }
    auto it = resources.find(path);
    if (method != "GET" || it == resources.end()) {
      h = "HTTP/1.1 404 Not Found\r\n" + date_ + "Content-Length: 0\r\n\r\n";
      push(c, std::move(h), {});
      return;
    }
    const Resource& res = it->second;
    const bool render = path.starts_with("/renders/");
    const std::string_view renderHeads =
        "Cache-Control: public, max-age=31536000, immutable\r\nContent-Security-Policy: sandbox\r\n";
    std::string lastModified = res.modified >= 0 ? "Last-Modified: " + httpDate(res.modified) + "\r\n" : "";
    if (res.modified >= 0) {
      std::string_view since = headerValue(head, "if-modified-since");
      const long long t = since.empty() ? -1 : parseHttpDate(since);
      // Both sides are whole seconds, so a client sending back the Last-Modified it was given gets
      // 304. This is decided before any range is looked at.
      if (t >= 0 && res.modified <= t) {
        h = "HTTP/1.1 304 Not Modified\r\n";
        if (render) h += renderHeads;
        h += lastModified;
        h += date_;
        h += "\r\n";
        push(c, std::move(h), {});
        return;
      }
    }
    std::string_view body = res.body;
    std::string range;
    std::string_view asked = headerValue(head, "range");
    if (asked.starts_with("bytes=")) {
      std::string_view bounds = asked.substr(6);
      const size_t dash = bounds.find('-');
      const long long a = number(bounds.substr(0, dash));
      long long b = dash == bounds.npos ? -1 : number(bounds.substr(dash + 1));
      const long long size = static_cast<long long>(res.body.size());
      // An end past the body is cut to its last byte: of 1000 bytes, "bytes=990-2000" gives 990 to
      // 999, ten bytes. Forms without both numbers ("500-", "-500") or with several ranges leave a
      // or b at -1, and the whole body goes out with 200.
      if (b >= size) b = size - 1;
      if (a >= 0 && b >= a && a < size) {
        body = body.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1));
        range = "Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                std::to_string(size) + "\r\n";
      }
    }
    h = range.empty() ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
    if (res.modified >= 0) h += "Accept-Ranges: bytes\r\n";
    h += res.extraHeads;
    // The two render fields are split at the first line end: Cache-Control goes before
    // Content-Length, and the sandbox policy after it and any Content-Range.
    if (render) h += renderHeads.substr(0, renderHeads.find('\n') + 1);
    h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    h += range;
    if (render) h += renderHeads.substr(renderHeads.find('\n') + 1);
    if (!res.type.empty()) h += "Content-Type: " + res.type + "\r\n";
    h += lastModified;
    h += date_;
    h += "\r\n";
    push(c, std::move(h), body);
  }

  void push(Connection& c, std::string head, std::string_view body) {
    c.heads.push_back(std::move(head));  // a deque: the strings already queued do not move
    const std::string& h = c.heads.back();
    // iovec has no const pointer, hence the casts; sendmsg only reads the bytes.
    c.out.push_back({const_cast<char*>(h.data()), h.size()});
    if (!body.empty()) c.out.push_back({const_cast<char*>(body.data()), body.size()});
  }

  // Sends what is waiting in one gathered send; false when the connection failed.
  bool flush(Connection& c) {
    msghdr msg{};
    msg.msg_iov = c.out.data() + c.sent;
    // sendmsg refuses more than IOV_MAX pieces; the rest stays queued for a later EPOLLOUT.
    msg.msg_iovlen = std::min<size_t>(c.out.size() - c.sent, IOV_MAX);
    ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
    // A full socket buffer or an interruption is no failure; everything stays queued.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    size_t left = static_cast<size_t>(n);
    // With pieces of 200 and 1000 bytes and 500 sent, the first is passed over and the second
    // moves on by 300, leaving 700.
    while (c.sent < c.out.size() && left >= c.out[c.sent].iov_len) {
      left -= c.out[c.sent].iov_len;
      ++c.sent;
    }
    if (c.sent < c.out.size()) {
      c.out[c.sent].iov_base = static_cast<char*>(c.out[c.sent].iov_base) + left;
      c.out[c.sent].iov_len -= left;
    } else {
      c.out.clear();
      // The heads are freed only when the whole queue has gone out, as unsent pieces may still
      // point into them.
      c.heads.clear();
      c.sent = 0;
    }
    return true;
  }

  int port_;
  int listener_ = -1;
  int ep_ = -1;
  time_t dateSecond_ = 0;
  std::string date_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || number(argv[1]) <= 0 || number(argv[1]) > 65535) {
    std::fprintf(stderr, "usage: ceiling_server PORT IPC WEB\n");
    return 2;
  }
  ipcDir = argv[2];
  // Must come before the first thread starts, since the loops read the resources and `ipcDir`
  // without a lock.
  load(ipcDir, argv[3]);
  const int port = static_cast<int>(number(argv[1]));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> loops;
  // Counts from 1 because the main thread runs a loop too: eight cores make seven threads here. An
  // unknown core count, reported as 0, was raised to 1.
  for (unsigned i = 1; i < cores; ++i) loops.emplace_back([port] { Loop(port).run(); });
  Loop(port).run();
  for (auto& t : loops) t.join();
  // Reached only when every loop has stopped on a failed epoll_wait, hence the failure status.
  return 1;
}
