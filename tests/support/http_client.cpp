#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>

namespace pb::testing {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The whole of `text` as a number in `base`.
std::optional<size_t> number(std::string_view text, int base) {
  size_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "HTTP/1.x NNN ..." gives NNN.
std::optional<int> statusOf(std::string_view head) {
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ') return std::nullopt;
  auto code = number(head.substr(9, 3), 10);
  if (!code) return std::nullopt;
  return static_cast<int>(*code);
}

bool chunkedCoding(std::string_view head) {
  const std::string value = headerValue(head, "Transfer-Encoding");
  std::string_view codings = value;
  const size_t comma = codings.rfind(',');
  if (comma != std::string_view::npos) codings.remove_prefix(comma + 1);
  return equalIgnoringCase(trimmed(codings), "chunked");
}

}  // namespace

int connectLoopback(int port, int receiveWindow) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveWindow > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof receiveWindow);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string headerValue(std::string_view head, std::string_view name) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalIgnoringCase(line.substr(0, colon), name)) {
      return std::string(trimmed(line.substr(colon + 1)));
    }
    at = end;
  }
  return "";
}

Take takeAnswer(std::string& in, std::string_view method, bool closed, HttpAnswer& out) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return Take::NeedMore;
  const std::string_view head(in.data(), end + 4);
  const std::optional<int> status = statusOf(head);
  if (!status) return Take::Bad;
  HttpAnswer a;
  a.status = *status;
  a.head = std::string(head);
  size_t taken = end + 4;
  if (method == "HEAD" || (a.status >= 100 && a.status <= 199) || a.status == 204 || a.status == 304) {
    a.framing = Framing::None;
  } else if (chunkedCoding(head)) {
    a.framing = Framing::Chunked;
    for (;;) {
      const size_t nl = in.find("\r\n", taken);
      if (nl == std::string::npos) return Take::NeedMore;
      std::string_view line(in.data() + taken, nl - taken);
      line = trimmed(line.substr(0, line.find(';')));
      const std::optional<size_t> size = number(line, 16);
      if (!size) return Take::Bad;
      taken = nl + 2;
      if (*size == 0) {
        // Trailer fields, up to an empty line.
        for (;;) {
          const size_t e = in.find("\r\n", taken);
          if (e == std::string::npos) return Take::NeedMore;
          const bool empty = e == taken;
          taken = e + 2;
          if (empty) break;
        }
        break;
      }
      if (in.size() < taken + *size + 2) return Take::NeedMore;
      if (in.compare(taken + *size, 2, "\r\n") != 0) return Take::Bad;
      a.body.append(in, taken, *size);
      taken += *size + 2;
    }
  } else if (const std::string length = headerValue(head, "Content-Length"); !length.empty()) {
    a.framing = Framing::Length;
    const std::optional<size_t> size = number(length, 10);
    if (!size) return Take::Bad;
    if (in.size() < taken + *size) return Take::NeedMore;
    a.body = in.substr(taken, *size);
    taken += *size;
  } else {
    a.framing = Framing::ToClose;
    if (!closed) return Take::NeedMore;
    a.body = in.substr(taken);
    taken = in.size();
  }
  in.erase(0, taken);
  out = std::move(a);
  return Take::Done;
}

SplitAnswers splitAnswers(std::string in, const std::vector<std::string>& methods) {
  SplitAnswers out;
  for (const std::string& method : methods) {
    HttpAnswer a;
    if (takeAnswer(in, method, true, a) != Take::Done) break;
    out.answers.push_back(std::move(a));
  }
  out.rest = std::move(in);
  return out;
}

HttpClient::HttpClient(int port, int timeoutMs) : fd_(connectLoopback(port)), timeoutMs_(timeoutMs) {}

HttpClient::~HttpClient() {
  close();
}

void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpClient::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

void HttpClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpClient::receive(int waitMs) {
  if (fd_ < 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char tmp[65536];
  const ssize_t n = ::read(fd_, tmp, sizeof tmp);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<HttpAnswer> HttpClient::answer(std::string_view method) {
  for (;;) {
    HttpAnswer a;
    switch (takeAnswer(buf_, method, closed_, a)) {
      case Take::Done:
        return a;
      case Take::Bad:
        return std::nullopt;
      case Take::NeedMore:
        break;
    }
    if (closed_) return std::nullopt;
    // A close ends an answer framed by it: take it on the next turn.
    if (!receive(timeoutMs_) && !closed_) return std::nullopt;
  }
}

std::optional<HttpAnswer> HttpClient::roundTrip(std::string_view method, std::string_view target) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (!send(request)) return std::nullopt;
  return answer(method);
}

std::string HttpClient::readToClose() {
  while (receive(timeoutMs_)) {
  }
  return takeReceived();
}

std::string HttpClient::readAtLeast(size_t bytes) {
  while (buf_.size() < bytes && receive(timeoutMs_)) {
  }
  return takeReceived();
}

std::string HttpClient::takeReceived() {
  std::string out;
  out.swap(buf_);
  return out;
}

bool HttpClient::closedByServer() {
  if (!buf_.empty()) return false;
  receive(timeoutMs_);
  return closed_ && buf_.empty();
}

std::string exchange(int port, const std::string& bytes, double seconds) {
  HttpClient c(port);
  if (!c.connected()) return "";
  c.send(bytes);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !c.receive(static_cast<int>(left.count()))) break;
  }
  return c.takeReceived();
}

}  // namespace pb::testing
