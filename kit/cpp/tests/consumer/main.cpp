// A plugin in a few lines on the kit: starts the helper that was copied next
// to it, publishes a state, takes one action sent as a page would send it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pagebridge/kit.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// POST /action?QUERY to the helper, as the page does; the status line.
std::string post(int port, const std::string& query) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is tested first, so connect() is never called with a failed socket.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "no connection";
  const std::string request =
      "POST /action?" + query +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string answer;
  // After a short write nothing is read, and the function returns an empty string.
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[512];
    // The request asks for "Connection: close", so the end of the answer shows as a read of 0
    // bytes.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Without a line end find() gives npos, and substr() then returns the whole answer.
  return answer.substr(0, answer.find("\r\n"));
}

}  // namespace

int main(int, char** argv) {
  namespace fs = std::filesystem;
  // Relies on argv[0] holding a path to the program, since the helper and the web folder are
  // looked up beside it.
  const fs::path here = fs::absolute(argv[0]).parent_path();
  fs::create_directories(here / "web");
  // The temporary stream closes at the end of this statement, so the page is on disk before the
  // helper starts.
  std::ofstream(here / "web" / "index.html") << "<p>consumer</p>\n";

  // No ipcDir is set, so the kit makes a private shared folder itself.
  pb::kit::BridgeOptions options;
  options.helperPath = (here / "pagebridge").string();
  options.webDir = (here / "web").string();
  options.version = "consumer 1.0";
  pb::kit::Result<std::unique_ptr<pb::kit::Bridge>> started = pb::kit::Bridge::start(options);
  if (!started) {
    std::fprintf(stderr, "consumer: %s\n", started.error().message.c_str());
    return 1;
  }
  // Only a reference: started owns the bridge and must outlive its use.
  pb::kit::Bridge& bridge = *started.value();
  if (pb::kit::Status s = bridge.publishState(R"({"version":1,"phase":"running"})"); !s) {
    std::fprintf(stderr, "consumer: %s\n", s.error().message.c_str());
    return 1;
  }
  // Sent before anyone waits, so one thread is enough: the action stays in its request file until
  // waitForRequests takes it.
  const std::string status = post(bridge.port(), "type=hello&who=consumer");
  std::string got;
  pb::kit::Result<size_t> taken = bridge.waitForRequests(
      std::chrono::seconds(10),
      [&](const pb::kit::Request& r) {
        // A missing "who" becomes "?" and fails the comparison below, where at() would throw.
        auto who = r.params.find("who");
        got = r.action + " from " + (who == r.params.end() ? "?" : who->second);
      },
      [](const pb::kit::RequestProblem& p) {
        std::fprintf(stderr, "consumer: %s\n", p.error.message.c_str());
      });
  // A wait that merely times out succeeds with nothing handled, so the text is compared too.
  if (!taken || got != "hello from consumer") {
    // The temporary string with the error lives until fprintf returns, which keeps its c_str()
    // valid.
    std::fprintf(stderr, "consumer: POST answered \"%s\"; took \"%s\"%s\n", status.c_str(), got.c_str(),
                 taken ? "" : (" (" + taken.error().message + ")").c_str());
    return 1;
  }
  std::printf("consumer: %s, served at %s\n", got.c_str(), bridge.url().c_str());
  return 0;
}
