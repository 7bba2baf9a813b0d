// Action round trips through the sample plugin: POSTs "toggle" to the helper
// at PORT, waits until the state the plugin published for that action reaches
// this client, and only then sends the next, TRIPS times.
//
//   push: the state arrives on one GET /state event stream, opened first.
//   poll: the client asks GET /state every POLL_MS ms on a fixed schedule that
//         starts before the first POST, as a page polling on its own timer.
//         Each POST first waits a random part of a period (fixed seed), so it
//         lands anywhere in that schedule, as a user's click would.
//
// The plugin counts the actions it applied in the state's "applied", so trip i
// is done when a state with applied = (applied before the first trip) + i
// arrives. A sample runs from just before the POST is sent to that receipt. A
// trip that has not come back within 5 s is missing. Wrong answers are counted:
// a POST not answered 202, a state older than one seen before it (its
// "version" lower, or on the stream not higher), a state counting more actions
// than were sent, and, after each pushed state, a GET /state whose body is not
// the state just delivered (the stream must bring the newest state).
//
// Prints two lines:
//   samples_us S1 S2 ...
//   mode=M trips=N delivered=D missing=X wrong=W p50_us=.. p99_us=.. max_us=..
// and the first problems on standard error; exits 1 when any trip is missing or wrong.
//
//   round_trip push PORT TRIPS
//   round_trip poll PORT TRIPS POLL_MS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int64_t kTripTimeoutUs = 5000000;

int64_t nowMicros() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleepUntilMicros(int64_t at) {
  const timespec ts{static_cast<time_t>(at / 1000000), static_cast<long>(at % 1000000) * 1000};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

int wrong = 0;

void problem(const char* format, ...) __attribute__((format(printf, 1, 2)));
void problem(const char* format, ...) {
  if (++wrong > 10) return;
  va_list args;
  va_start(args, format);
  std::fputs("round_trip: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

// A number member ("applied", "version") of the plugin's one-line state JSON.
std::optional<uint64_t> member(std::string_view json, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  size_t at = json.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = json.data() + at + key.size();
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(p, json.data() + json.size(), v);
  if (ec != std::errc() || end == p) return std::nullopt;
  return v;
}

// One keep-alive connection to the helper.
class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }

  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Appends what has arrived, waiting until `deadline` for at least one byte;
  // false when the peer closed, failed or stayed silent.
  bool receive(int64_t deadline) {
    pollfd p{fd_, POLLIN, 0};
    const int64_t left = deadline - nowMicros();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left / 1000 + 1)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::string in;  // received, not yet consumed

 private:
  int fd_ = -1;
};

struct Head {
  int status = 0;
  std::optional<size_t> contentLength;
  bool chunked = false;
};

// Takes one response head off `c.in` once it is whole.
std::optional<Head> takeHead(Conn& c) {
  size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::string head = c.in.substr(0, end + 2);
  c.in.erase(0, end + 4);
  Head h;
  if (head.size() > 12 && head.compare(0, 5, "HTTP/") == 0) {
    std::from_chars(head.data() + 9, head.data() + 12, h.status);
  }
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t v = 0;
    const char* p = head.data() + at + 17;
    while (*p == ' ') ++p;
    if (std::from_chars(p, head.data() + head.size(), v).ec == std::errc()) h.contentLength = v;
  }
  h.chunked = head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
  return h;
}

struct Answer {
  int status = 0;
  std::string body;
};

// Reads one response with a Content-Length body; nothing on a time-out or close.
std::optional<Answer> readAnswer(Conn& c, int64_t deadline) {
  std::optional<Head> head;
  while (!(head = takeHead(c))) {
    if (!c.receive(deadline)) return std::nullopt;
  }
  if (!head->contentLength) return std::nullopt;
  while (c.in.size() < *head->contentLength) {
    if (!c.receive(deadline)) return std::nullopt;
  }
  Answer a{head->status, c.in.substr(0, *head->contentLength)};
  c.in.erase(0, *head->contentLength);
  return a;
}

std::string postAction(int port) {
  return "POST /action?type=toggle HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: 0\r\n\r\n";
}

std::string getState(int port) {
  return "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::optional<Answer> ask(Conn& c, const std::string& request, int64_t deadline) {
  if (!c.send(request)) return std::nullopt;
  return readAnswer(c, deadline);
}

// The event stream of GET /state: undoes the chunked coding and hands out the
// data of each whole "state" event.
class StateEvents {
 public:
  explicit StateEvents(Conn& c) : c_(c) {}

  bool open(int port, int64_t deadline) {
    const std::string req = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAccept: text/event-stream\r\n\r\n";
    if (!c_.send(req)) return false;
    std::optional<Head> head;
    while (!(head = takeHead(c_))) {
      if (!c_.receive(deadline)) return false;
    }
    chunked_ = head->chunked;
    return head->status == 200;
  }

  // The next state's data, if a whole one has arrived (call receive to read more).
  std::optional<std::string> next() {
    decode();
    while (true) {
      size_t end = text_.find("\n\n");
      if (end == std::string::npos) return std::nullopt;
      std::string event = text_.substr(0, end + 1);
      text_.erase(0, end + 2);
      std::string type, data;
      bool hasData = false;
      for (size_t at = 0; at < event.size();) {
        size_t nl = event.find('\n', at);
        std::string_view line(event.data() + at, nl - at);
        at = nl + 1;
        if (line.substr(0, 7) == "event: ") type = line.substr(7);
        if (line.substr(0, 6) == "data: ") {
          if (hasData) data += '\n';
          data += line.substr(6);
          hasData = true;
        }
      }
      if (type == "state") return data;
    }
  }

  bool receive(int64_t deadline) { return c_.receive(deadline); }

 private:
  // Moves whole chunks' data from the connection to the event text.
  void decode() {
    if (!chunked_) {
      text_ += c_.in;
      c_.in.clear();
      return;
    }
    while (true) {
      size_t eol = c_.in.find("\r\n");
      if (eol == std::string::npos) return;
      size_t size = 0;
      std::from_chars(c_.in.data(), c_.in.data() + eol, size, 16);
      if (c_.in.size() < eol + 2 + size + 2) return;
      text_.append(c_.in, eol + 2, size);
      c_.in.erase(0, eol + 2 + size + 2);
    }
  }

  Conn& c_;
  bool chunked_ = false;
  std::string text_;
};

struct Trips {
  std::vector<int64_t> samples;
  int missing = 0;
};

// Checks one received state against the one before it; its "applied", or nothing.
std::optional<uint64_t> checkState(const std::string& state, uint64_t& lastVersion, bool mustGrow) {
  std::optional<uint64_t> version = member(state, "version"), applied = member(state, "applied");
  if (!version || !applied) {
    problem("state without version or applied: %.200s", state.c_str());
    return std::nullopt;
  }
  if (*version < lastVersion || (mustGrow && *version == lastVersion)) {
    problem("state version %llu after version %llu", static_cast<unsigned long long>(*version),
            static_cast<unsigned long long>(lastVersion));
  }
  lastVersion = std::max(lastVersion, *version);
  return applied;
}

// Sends the POST and reads its answer; false (and a problem) unless 202.
bool post(Conn& actions, int port, int64_t deadline) {
  std::optional<Answer> a = ask(actions, postAction(port), deadline);
  if (!a || a->status != 202) {
    problem("POST /action answered %d", a ? a->status : 0);
    return false;
  }
  return true;
}

bool runPush(int port, int count, Trips& out) {
  Conn streamConn, actions;
  if (!streamConn.open(port) || !actions.open(port)) {
    std::perror("round_trip: connect");
    return false;
  }
  StateEvents stream(streamConn);
  int64_t deadline = nowMicros() + kTripTimeoutUs;
  if (!stream.open(port, deadline)) {
    std::fprintf(stderr, "round_trip: GET /state as an event stream failed\n");
    return false;
  }
  std::optional<std::string> first;
  while (!(first = stream.next())) {
    if (!stream.receive(deadline)) {
      std::fprintf(stderr, "round_trip: the stream sent no first state\n");
      return false;
    }
  }
  uint64_t lastVersion = 0;
  std::optional<uint64_t> base = checkState(*first, lastVersion, true);
  if (!base) return false;
  const std::string request = postAction(port);
  for (int i = 1; i <= count; ++i) {
    const uint64_t expected = *base + static_cast<uint64_t>(i);
    const int64_t t0 = nowMicros();
    deadline = t0 + kTripTimeoutUs;
    if (!actions.send(request)) {
      problem("POST /action could not be sent");
      ++out.missing;
      continue;
    }
    bool answered = false, arrived = false, open = true;
    std::string delivered;
    while (open && !(answered && arrived)) {
      pollfd fds[2] = {{streamConn.fd(), POLLIN, 0},
                       {actions.fd(), static_cast<short>(answered ? 0 : POLLIN), 0}};
      const int64_t left = deadline - nowMicros();
      if (left <= 0) break;
      if (::poll(fds, 2, static_cast<int>(left / 1000 + 1)) <= 0) continue;
      if (fds[0].revents) {
        open = stream.receive(deadline);
        const int64_t at = nowMicros();
        while (std::optional<std::string> state = stream.next()) {
          std::optional<uint64_t> applied = checkState(*state, lastVersion, true);
          if (!applied) continue;
          if (*applied > expected)
            problem("state counts %llu actions after %llu were sent",
                    static_cast<unsigned long long>(*applied), static_cast<unsigned long long>(expected));
          if (*applied == expected && !arrived) {
            arrived = true;
            out.samples.push_back(at - t0);
            delivered = *state;
          }
        }
      }
      if (fds[1].revents && !answered) {
        std::optional<Answer> a = readAnswer(actions, deadline);
        answered = true;
        if (!a || a->status != 202) problem("POST /action answered %d", a ? a->status : 0);
      }
    }
    if (!arrived) {
      ++out.missing;
      if (!open) {
        std::fprintf(stderr, "round_trip: the stream closed\n");
        out.missing += count - i;
        return true;
      }
      continue;
    }
    if (!answered) {
      problem("trip %d: POST /action not answered", i);
      out.missing += count - i;
      return true;  // the connection can no longer be trusted
    }
    // Outside the timed part: what the stream brought must be what a GET reads now.
    std::optional<Answer> now = ask(actions, getState(port), nowMicros() + kTripTimeoutUs);
    if (!now || now->status != 200 || now->body != delivered) {
      problem("trip %d: the stream brought %.120s but GET /state reads %.120s", i, delivered.c_str(),
              now ? now->body.c_str() : "(no answer)");
    }
  }
  return true;
}

bool runPoll(int port, int count, int periodMs, Trips& out) {
  Conn polls, actions;
  if (!polls.open(port) || !actions.open(port)) {
    std::perror("round_trip: connect");
    return false;
  }
  const std::string get = getState(port);
  std::optional<Answer> first = ask(polls, get, nowMicros() + kTripTimeoutUs);
  if (!first || first->status != 200) {
    std::fprintf(stderr, "round_trip: GET /state failed\n");
    return false;
  }
  uint64_t lastVersion = 0;
  std::optional<uint64_t> base = checkState(first->body, lastVersion, false);
  if (!base) return false;
  const int64_t period = static_cast<int64_t>(periodMs) * 1000;
  std::mt19937_64 random(20240611);
  std::uniform_int_distribution<int64_t> pause(0, period - 1);
  // The page's timer: polls fall on start + k * period, whatever the trips do.
  const int64_t start = nowMicros();
  auto nextTick = [&](int64_t after) { return start + ((after - start) / period + 1) * period; };
  for (int i = 1; i <= count; ++i) {
    const uint64_t expected = *base + static_cast<uint64_t>(i);
    sleepUntilMicros(nowMicros() + pause(random));
    const int64_t t0 = nowMicros();
    const int64_t deadline = t0 + kTripTimeoutUs;
    if (!post(actions, port, deadline)) {
      ++out.missing;
      continue;
    }
    bool arrived = false;
    for (int64_t tick = nextTick(nowMicros()); !arrived && tick < deadline; tick = nextTick(nowMicros())) {
      sleepUntilMicros(tick);
      std::optional<Answer> a = ask(polls, get, deadline);
      const int64_t at = nowMicros();
      if (!a || a->status != 200) {
        problem("GET /state answered %d", a ? a->status : 0);
        break;
      }
      std::optional<uint64_t> applied = checkState(a->body, lastVersion, false);
      if (applied && *applied > expected)
        problem("state counts %llu actions after %llu were sent", static_cast<unsigned long long>(*applied),
                static_cast<unsigned long long>(expected));
      if (applied && *applied == expected) {
        arrived = true;
        out.samples.push_back(at - t0);
      }
    }
    if (!arrived) ++out.missing;
  }
  return true;
}

// A whole number above 0, or 0.
int positive(const char* text) {
  const std::string_view s(text);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0 ? 0 : v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const int port = argc > 2 ? positive(argv[2]) : 0;
  const int trips = argc > 3 ? positive(argv[3]) : 0;
  const int periodMs = argc > 4 ? positive(argv[4]) : 0;
  const bool push = mode == "push" && argc == 4, poll = mode == "poll" && argc == 5 && periodMs > 0;
  if (!(push || poll) || port == 0 || port > 65535 || trips == 0) {
    std::fprintf(stderr, "usage: round_trip push PORT TRIPS\n       round_trip poll PORT TRIPS POLL_MS\n");
    return 2;
  }
  Trips out;
  if (!(push ? runPush(port, trips, out) : runPoll(port, trips, periodMs, out))) return 1;
  std::vector<int64_t> sorted = out.samples;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) {
    return sorted.empty() ? -1 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
  };
  std::printf("samples_us");
  for (int64_t s : out.samples) std::printf(" %lld", static_cast<long long>(s));
  std::printf("\nmode=%s trips=%d delivered=%zu missing=%d wrong=%d p50_us=%lld p99_us=%lld max_us=%lld\n",
              push ? "push" : "poll", trips, out.samples.size(), out.missing, wrong,
              static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)),
              static_cast<long long>(sorted.empty() ? -1 : sorted.back()));
  return out.missing == 0 && wrong == 0 ? 0 : 1;
}
