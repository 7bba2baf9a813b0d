// The helper binary's start-up as a plugin sees it: command-line answers, exit
// statuses, log lines, the shared folder's files and the listening socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

// CommandLineAnswers compares this with the helper's whole output, so every tab, quote and newline
// counts. The text also goes through fill() there, so it must not hold the capitals IPC, WEB or
// PORT as words of its own.
std::string usage() {
  return std::string("Usage of ") + helperBinary() +
         ":\n"
         "  -ipc string\n"
         "    \tFolder shared with the plugin (required)\n"
         "  -port int\n"
         "    \tHTTP port on 127.0.0.1 (default 9423)\n"
         "  -version string\n"
         "    \tPlugin build, for the log (default \"(unknown)\")\n"
         "  -web string\n"
         "    \tFolder holding the page (required)\n";
}

// The messages of the timestamped log lines in `text`; fails the test on a line
// without the timestamp or without its newline.
std::vector<std::string> logMessages(const std::string& text) {
  // The pattern covers exactly 25 characters: 11 for the date and its T, 8 for the time, 4 for the
  // milliseconds, then Z and a space. The substr(0, 25) and substr(25) below depend on that width.
  // It is static so that the regex is compiled once.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "unterminated line in: " << text;
    // EXPECT_NE does not leave the loop. Without this break, npos + 1 would wrap round to 0 and
    // the scan would start over for ever.
    if (nl == std::string::npos) break;
    std::string line = text.substr(start, nl - start);
    EXPECT_TRUE(line.size() >= 25 && std::regex_match(line.substr(0, 25), stamp)) << line;
    // A line too short for a timestamp is kept whole, so the caller's comparison shows it instead
    // of substr throwing.
    out.push_back(line.size() >= 25 ? line.substr(25) : line);
    start = nl + 1;
  }
  return out;
}

// The names directly inside `dir`, without their paths. A folder that cannot be opened gives an
// empty set, because the error_code form of the iterator does not throw for it.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.insert(e.path().filename().string());
  return names;
}

// Replaces each IPC, WEB and PORT in `s`.
std::string fill(std::string s, const std::string& ipc, const std::string& web,
                 const std::string& port = "") {
  // The keys are replaced one after another, so text put in for IPC is searched again for WEB and
  // PORT; the folder paths must not contain those words. With the default empty `port`, a PORT in
  // the text is simply removed.
  for (auto [key, value] : {std::pair<std::string, std::string>{"IPC", ipc}, {"WEB", web}, {"PORT", port}}) {
    // Stepping over the inserted value keeps a value that contains its own key from being replaced
    // again without end.
    for (size_t at = 0; (at = s.find(key, at)) != std::string::npos; at += value.size()) {
      s.replace(at, key.size(), value);
    }
  }
  return s;
}

// The same replacement for each argument of a command line, done by the string overload above. The
// vector is taken by value, so the caller's table of cases stays unchanged.
std::vector<std::string> fill(std::vector<std::string> args, const std::string& ipc, const std::string& web,
                              const std::string& port = "") {
  for (auto& a : args) a = fill(a, ipc, web, port);
  return args;
}

// Sends one request and reads its answer; its head, or "" when none came whole.
std::string responseHead(int port, const std::string& request) {
  HttpClient c(port);
  if (!c.send(request)) return "";
  const std::optional<HttpAnswer> a = c.answer();
  return a ? a->head : "";
}

// Looks every 2 ms at all the text received so far, so a line that came before the call counts
// too. The text is checked before the clock, which means that even a wait of zero seconds finds
// what is already there.
bool waitForStderr(HelperProcess& p, const std::string& needle, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (p.stderrText().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each command line here ends the process before anything is created: the shared
// folder IPC does not exist yet and must still not exist afterwards.
TEST(Startup, CommandLineAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int wantStatus;
    // Without the LOG mark the text is compared as it stands, since option errors and the usage
    // listing carry no timestamp.
    std::string wantStderr;  // "LOG " + message for a timestamped line
  } cases[] = {
      {"nothing given", {}, 2, "LOG -ipc and -web are required"},
      {"-web missing", {"-ipc", "IPC"}, 2, "LOG -ipc and -web are required"},
      {"-ipc missing", {"-web", "WEB"}, 2, "LOG -ipc and -web are required"},
      {"-web empty", {"-ipc", "IPC", "-web", ""}, 2, "LOG -ipc and -web are required"},
      {"-ipc empty", {"-ipc=", "-web=WEB"}, 2, "LOG -ipc and -web are required"},
      {"-ipc after a word", {"-web", "WEB", "serve", "-ipc", "IPC"}, 2, "LOG -ipc and -web are required"},
      {"-h", {"-h"}, 0, usage()},
      {"--help", {"--help"}, 0, usage()},
      {"-help with a value", {"-help=1"}, 0, usage()},
      {"help after good options", {"-ipc", "IPC", "-web", "WEB", "-h"}, 0, usage()},
      {"undefined option",
       {"-ipc", "IPC", "-web", "WEB", "--bogus"},
       2,
       "flag provided but not defined: -bogus\n" + usage()},
      {"bad syntax", {"---ipc", "IPC", "-web", "WEB"}, 2, "bad flag syntax: ---ipc\n" + usage()},
      {"equals first", {"-=IPC"}, 2, "bad flag syntax: -=IPC\n" + usage()},
      {"value missing", {"-ipc", "IPC", "-web"}, 2, "flag needs an argument: -web\n" + usage()},
      {"port not a number",
       {"-ipc", "IPC", "-web", "WEB", "-port", "08080"},
       2,
       "invalid value \"08080\" for flag -port: parse error\n" + usage()},
      {"port out of 64 bits",
       {"-ipc", "IPC", "-web", "WEB", "--port=0x1_0000_0000_0000_0000"},
       2,
       "invalid value \"0x1_0000_0000_0000_0000\" for flag -port: value out of range\n" + usage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that something created by one command line could not be
    // blamed on the next.
    TempDir root;
    const std::string ipc = root / "ipc";
    HelperProcess p(fill(c.args, ipc, root / "web"));
    ASSERT_EQ(p.waitExit(10), c.wantStatus);
    const std::string err = p.stderrText();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    if (c.wantStderr.rfind("LOG ", 0) == 0) {
      // Comparing with a vector of one element also demands that nothing else was logged.
      EXPECT_EQ(logMessages(err), std::vector<std::string>{c.wantStderr.substr(4)}) << err;
    } else {
      EXPECT_EQ(err, fill(c.wantStderr, ipc, root / "web"));
    }
    EXPECT_FALSE(fileExists(ipc));
  }
}

// A plain listening socket on a port of the system's choice.
int listenSomewhere(int& port) {
  // Close-on-exec keeps helpers started later from inheriting this socket across exec.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which lets the system choose one; getsockname below
  // then tells which.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The calls run left to right and stop at the first failure, so bind never sees a bad
  // descriptor. On failure `port` is left as the caller set it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

TEST(Startup, FailuresEndWithStatusOne) {
  int busyPort = 0;
  // Held open until all cases have run, because the "port in use" case needs the port taken when
  // its helper tries to bind it.
  const int busy = listenSomewhere(busyPort);
  ASSERT_GE(busy, 0);
  // The reasons are the system's own texts; a Windows helper names the
  // folder in its own form, with backslashes.
  struct Case {
    const char* name;
    // Kept as text so that odd spellings reach the command line untouched. 0x11170 is 65536 + 4096
    // + 256 + 112 = 70000, which is why that case expects 70000 in the message and not the text it
    // passed.
    std::string port;
    bool ipcIsFile;
    std::string wantLine;
    std::string wantOnWindows;  // "": as wantLine
    // The listen failures expect only "renders": the folders are made before the port is tried,
    // and no ready file is left behind by a helper that never listened.
    std::set<std::string> wantInIpc;
  } cases[] = {
      {"shared folder is a regular file",
       "0",
       true,
       "mkdir failed: mkdir IPC: not a directory",
       "mkdir failed: mkdir IPC: file already exists",
       {}},
      {"port in use",
       std::to_string(busyPort),
       false,
       "listen failed: listen tcp 127.0.0.1:PORT: bind: address already in use",
       "listen failed: listen tcp 127.0.0.1:PORT: bind: only one usage of each socket address "
       "(protocol/network address/port) is normally permitted",
       {"renders"}},
      {"port above 65535",
       "70000",
       false,
       "listen failed: listen tcp: address 70000: invalid port",
       "",
       {"renders"}},
      {"port above 65535 in hex",
       "0x11170",
       false,
       "listen failed: listen tcp: address 70000: invalid port",
       "",
       {"renders"}},
      {"negative port", "-1", false, "listen failed: listen tcp: address -1: invalid port", "", {"renders"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string ipc = root / "ipc";
    if (c.ipcIsFile) writeFile(ipc, "not a folder");
    HelperProcess p({"-port", c.port, "-ipc", ipc, "-web", root / "web"});
    // Status 1 is for failures of the system's calls or an unusable port number; the command lines
    // refused in CommandLineAnswers end with 2.
    ASSERT_EQ(p.waitExit(10), 1);
    std::string want = c.wantLine;
    if (helperIsWindows() && !c.wantOnWindows.empty()) want = c.wantOnWindows;
    EXPECT_EQ(logMessages(p.stderrText()), std::vector<std::string>{fill(want, loggedPath(ipc), "", c.port)});
    if (c.ipcIsFile) {
      // The file standing in the folder's place must survive the failed start with its content.
      EXPECT_EQ(readFile(ipc), "not a folder");
    } else {
      EXPECT_EQ(entries(ipc), c.wantInIpc);
    }
  }
  ::close(busy);
}

TEST(Startup, GoodStart) {
  TempDir root;
  // A missing shared folder, named with a doubled and a trailing slash: it is
  // created, and the log shows the text exactly as passed.
  const std::string ipcText = root.path() + "//shared/";
  // The same folder as ipcText without the extra slashes, used for the test's own file access.
  const std::string ipc = root / "shared";
  const int port = freePort();
  // umask can be read only by setting it, so the second call puts the old value back at once. The
  // helper inherits that value, and the mode check on "renders" needs it.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  HelperProcess p(
      {"-port", std::to_string(port), "-ipc", ipcText, "-web", root / "web", "--version", "1.2 beta"});
  ASSERT_TRUE(p.waitForStart(ipc + "/helper-ready.json")) << p.stderrText();

  // The whole file is compared, so a further field or a trailing newline would fail here.
  EXPECT_EQ(readFile(ipc + "/helper-ready.json"),
            "{\"pid\":" + std::to_string(p.helperPid()) + ",\"port\":" + std::to_string(port) + "}");
  // The ready file and the log line reach the test by separate ways, so having seen one does not
  // mean the other has arrived.
  ASSERT_TRUE(waitForStderr(p, "listening", 10)) << p.stderrText();
  const std::vector<std::string> lines = logMessages(p.stderrText());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "version 1.2 beta, listening on 127.0.0.1:" + std::to_string(port) + ", ipc " +
                          ipcText + ", pid " + std::to_string(p.helperPid()));

  struct stat st {};
  ASSERT_EQ(::stat((ipc + "/renders").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison. With a umask of 022
  // the folder must be 0755, with 077 it must be 0700.
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  EXPECT_FALSE(fileExists(ipc + "/helper-ready.json.tmp"));

  const std::string answer = responseHead(port, "GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
  // A wait of zero seconds only asks for the state; -1 means that the process has not ended, so
  // the 404 above did not stop it.
  EXPECT_EQ(p.waitExit(0), -1) << "still serving";
}

// Port 0 cannot be the port clients use, so the ready file and the log line must both name the one
// really bound.
TEST(Startup, PortZeroReportsTheBoundPort) {
  RunningHelper h({"-version", "v"});
  ASSERT_GT(h.port, 0);
  EXPECT_EQ(readFile(h.ipc / "helper-ready.json"), "{\"pid\":" + std::to_string(h.process().helperPid()) +
                                                       ",\"port\":" + std::to_string(h.port) + "}");
  ASSERT_TRUE(waitForStderr(h.process(), "listening", 10));
  EXPECT_EQ(logMessages(h.process().stderrText()).at(0),
            "version v, listening on 127.0.0.1:" + std::to_string(h.port) + ", ipc " + h.ipc.path() +
                ", pid " + std::to_string(h.process().helperPid()));
  // Only the start of the status line is checked: any HTTP answer shows that the reported port is
  // the one being served, whatever the helper thinks of this Host.
  const std::string answer = responseHead(h.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
}

// Started with SIGPIPE ignored and standard error a pipe nobody reads, the helper
// dies by SIGPIPE (on Windows: ends with status 1) at its first line, whichever
// kind of line that is.
TEST(Startup, StandardErrorGoneEndsTheProcessBySigpipe) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"log line", {}},
      {"usage listing", {"-h"}},
      {"start-up line", {"-port", "0", "-ipc", "IPC", "-web", "WEB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // Built before the fork, so the child has its path and arguments ready and need not allocate
    // memory between fork and exec.
    HelperCommand command(fill(c.args, root / "ipc", root / "web"));
    int p[2];
    // The read end is closed before the fork, so no process holds it and the helper's first write
    // to the pipe fails.
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // An ignored signal stays ignored across execv, so the helper starts with SIGPIPE ignored and
    // a failed write alone does not kill it. If execv fails, the child leaves with 127 and never
    // returns into the test code.
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_IGN);
      ::dup2(p[1], 2);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::execv(command.path(), command.argv());
      ::_exit(127);
    }
    ::close(p[1]);
    int status = 0;
    pid_t r = 0;
    // waitpid with WNOHANG gives 0 while the child runs, so the loop ends when it has a result or
    // after ten seconds.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         (r = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A child that is still running is killed and then waited for, so that neither it nor a zombie
    // outlives the test.
    if (r == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "still running";
    }
    EXPECT_TRUE(endedByLostStandardError(status)) << "status " << status;
  }
}

}  // namespace
}  // namespace pb::testing
