// What a hostile page, another local user or a careless plugin tries against the
// real helper: forged and oversized log lines, planted links and failed writes in
// the shared folder, rebound host names, renders opened as pages, names too long
// for the file system, and heartbeats the helper cannot use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "blackbox/reliability_support.h"
#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

namespace fs = std::filesystem;

// The lines of the helper's standard error, without their newlines.
std::vector<std::string> logLines(const HelperProcess& p) {
  std::vector<std::string> lines;
  const std::string text = p.stderrText();
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The first log line holding `needle`, waiting up to 5 s for it; "" when none came.
std::string logLineWith(const HelperProcess& p, const std::string& needle) {
  if (!waitForLog(p, needle, 5)) return "";
  for (const std::string& line : logLines(p)) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return "";
}

// The content of the request file with sequence number `seq`; "" when none.
std::string requestFile(const std::string& ipc, int seq) {
  char tail[32];
  snprintf(tail, sizeof tail, "-%06d.json", seq);
  for (const auto& e : fs::directory_iterator(ipc)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("req-", 0) == 0 && name.size() > strlen(tail) &&
        name.compare(name.size() - strlen(tail), std::string::npos, tail) == 0) {
      return readFile(e.path().string());
    }
  }
  return "";
}

// Text from outside inside an action's JSON reaches the log escaped, so no
// character in it can start a forged line or reorder the rest of the line; the
// request file keeps the JSON as written.
TEST(Hardening, ActionLineEscapesWhatCouldForgeALine) {
  RunningHelper h;
  const std::string forged = "2026-12-17T00:00:00.000Z action delete-everything";
  struct Case {
    const char* name;
    const char* escaped;  // in the query
    std::string raw;      // the character's bytes
    const char* shown;    // how the log line shows it
    bool rawInFile;       // the request file holds the bytes unescaped
  } cases[] = {
      {"next line (NEL)", "%C2%85", "\xC2\x85", "\\u0085", true},
      {"first C1 control", "%C2%80", "\xC2\x80", "\\u0080", true},
      {"C1 control sequence introducer", "%C2%9B", "\xC2\x9B", "\\u009b", true},
      {"delete", "%7F", "\x7F", "\\x7f", true},
      {"line separator", "%E2%80%A8", "\xE2\x80\xA8", "\\u2028", false},
      {"paragraph separator", "%E2%80%A9", "\xE2\x80\xA9", "\\u2029", false},
      {"left-to-right embedding", "%E2%80%AA", "\xE2\x80\xAA", "\\u202a", true},
      {"right-to-left override", "%E2%80%AE", "\xE2\x80\xAE", "\\u202e", true},
      {"left-to-right isolate", "%E2%81%A6", "\xE2\x81\xA6", "\\u2066", true},
      {"pop directional isolate", "%E2%81%A9", "\xE2\x81\xA9", "\\u2069", true},
  };
  HttpClient c(h.port);
  int seq = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string type = "forge-" + std::to_string(++seq);
    auto r = c.roundTrip("POST", "/action?type=" + type + "&note=" + k.escaped +
                                     "2026-12-17T00:00:00.000Z%20action%20delete-everything");
    ASSERT_TRUE(r && r->status == 202);
    const std::string json = requestFile(h.ipc.path(), seq);
    EXPECT_EQ(json.find(k.raw + forged) != std::string::npos, k.rawInFile) << json;
    const std::string line = logLineWith(h.process(), "action " + type + " ");
    EXPECT_EQ(line.find(k.raw), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("\"note\":\"") + k.shown + forged + "\""), std::string::npos) << line;
  }
  for (const std::string& line : logLines(h.process())) EXPECT_NE(line.rfind(forged, 0), 0u) << line;
}

// However long the query, the action line shows the first 1,024 bytes of the
// escaped JSON and "…", no log line passes 4,096 bytes, and the request file
// still holds everything.
TEST(Hardening, LongActionsMakeShortLogLines) {
  RunningHelper h;
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    const char* name;
    std::string type;
    std::string member;    // one query pair besides the type
    std::string fileTail;  // how the request file's JSON ends
    bool jsonOnLine;       // the line shows the cut JSON (a short type)
  } cases[] = {
      {"long value", "long", "v=" + std::string(100000, 'a'), ",\"v\":\"" + std::string(100000, 'a') + "\"}",
       true},
      {"long value escaped for the log", "nel",
       "v=" +
           [] {
             std::string s;
             for (int i = 0; i < 3000; ++i) s += "%C2%85";
             return s;
           }(),
       "", true},
      {"value cut inside a character", "utf8",
       "v=" + std::string(951, 'b') +
           [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "%C3%A9";
             return s;
           }(),
       "", true},
      {"long type", std::string(100000, 't'), "v=1", "", false},
  };
  HttpClient c(h.port);
  int seq = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++seq;
    auto r = c.roundTrip("POST", "/action?type=" + k.type + "&" + k.member);
    ASSERT_TRUE(r && r->status == 202);
    const std::string json = requestFile(h.ipc.path(), seq);
    ASSERT_FALSE(json.empty());
    if (!k.fileTail.empty()) {
      EXPECT_EQ(
          json.compare(json.size() - std::min(json.size(), k.fileTail.size()), std::string::npos, k.fileTail),
          0);
    }
    const std::string line = logLineWith(h.process(), "action " + k.type.substr(0, 100));
    ASSERT_FALSE(line.empty());
    EXPECT_LE(line.size() + 1, 4096u);
    EXPECT_EQ(line.compare(line.size() - ellipsis.size(), std::string::npos, ellipsis), 0)
        << line.substr(line.size() - 20);
    if (!k.jsonOnLine) continue;
    // What the JSON looks like escaped for the log: NEL as \u0085, the rest as written.
    std::string shown;
    for (size_t i = 0; i < json.size(); ++i) {
      if (json.compare(i, 2, "\xC2\x85") == 0) {
        shown += "\\u0085";
        ++i;
      } else {
        shown += json[i];
      }
    }
    size_t cut = 1024;
    while ((static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    const std::string lead = "action " + k.type + " ";
    ASSERT_NE(line.find(lead), std::string::npos);
    EXPECT_EQ(line.substr(line.find(lead) + lead.size()), shown.substr(0, cut) + ellipsis);
  }
  for (const std::string& line : logLines(h.process())) EXPECT_LE(line.size() + 1, 4096u);
}

// Names in the shared folder ending in ".tmp".
std::vector<std::string> temporaries(const std::string& ipc) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ipc)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) names.push_back(name);
  }
  return names;
}

// Ignores SIGXFSZ for the life of the object, in this process and in the
// helpers it starts, so that a write past the file size limit fails with EFBIG.
class IgnoredFileSizeSignal {
 public:
  IgnoredFileSizeSignal() { old_ = ::signal(SIGXFSZ, SIG_IGN); }
  ~IgnoredFileSizeSignal() { ::signal(SIGXFSZ, old_); }

 private:
  sighandler_t old_;
};

// A write that fails after its temporary file exists (here past the file size
// limit, as on a full disk) removes that file: none is left, however many fail.
TEST(Hardening, FailedWritesLeaveNoTemporaryFile) {
  IgnoredFileSizeSignal ignored;
  struct Case {
    const char* name;
    rlim_t limit;       // bytes any file of the helper may reach
    std::string query;  // the action sent once the limit is in force
    const char* log;    // what the failure's log line holds; nullptr: the log is past the limit itself
  } cases[] = {
      {"request file too large", 4096, "type=big&v=" + std::string(8000, 'v'),
       "action big: write failed: write "},
      {"alive file and request file", 8, "type=small", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningHelper h;
    ASSERT_TRUE(waitForLog(h.process(), "listening on", 5));
    rlimit lim{};
    ASSERT_EQ(::prlimit(h.process().pid(), RLIMIT_FSIZE, nullptr, &lim), 0);
    lim.rlim_cur = c.limit;
    ASSERT_EQ(::prlimit(h.process().pid(), RLIMIT_FSIZE, &lim, nullptr), 0);
    HttpClient conn(h.port);
    for (int i = 0; i < 3; ++i) {
      auto r = conn.roundTrip("POST", "/action?" + c.query);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->body, "write failed\n");
    }
    if (c.log != nullptr) {
      const std::string line = logLineWith(h.process(), c.log);
      EXPECT_NE(line.find(".tmp: file too large"), std::string::npos) << h.process().stderrText();
    }
    // Two ticks of the alive task, failing too when the limit is below its file's size.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(temporaries(h.ipc.path()), std::vector<std::string>{});
    EXPECT_EQ(h.process().waitExit(0), -1) << "the helper has ended";
  }
}

// Another local user who can write the shared folder plants a link (or a FIFO)
// at the name the helper writes its own files through: the helper never
// follows it, replaces it with a file of its own, and keeps writing.
TEST(Hardening, PlantedTemporaryNamesAreNotFollowed) {
  struct Case {
    const char* name;
    const char* file;  // the helper's file whose temporary name is planted
    bool beforeStart;  // planted before the helper starts (the ready file is written once)
    void (*plant)(const std::string& tmp, const std::string& victim);
    bool victimExists;
  } cases[] = {
      {"alive file, link to a file", "helper-alive.json", false,
       [](const std::string& tmp, const std::string& v) { fs::create_symlink(v, tmp); }, true},
      {"alive file, dangling link", "helper-alive.json", false,
       [](const std::string& tmp, const std::string& v) {
         fs::remove(v);
         fs::create_symlink(v, tmp);
       },
       false},
      {"alive file, FIFO", "helper-alive.json", false,
       [](const std::string& tmp, const std::string&) { ::mkfifo(tmp.c_str(), 0666); }, true},
      {"ready file, link to a file", "helper-ready.json", true,
       [](const std::string& tmp, const std::string& v) { fs::create_symlink(v, tmp); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ipc, web, elsewhere;
    const std::string victim = elsewhere / "victim";
    const std::string target = ipc / c.file;
    writeFile(victim, "victim");
    if (c.beforeStart) c.plant(target + ".tmp", victim);
    HeartbeatWriter beat(ipc.path());
    HelperProcess p({"-port", "0", "-ipc", ipc.path(), "-web", web.path()});
    ASSERT_TRUE(waitForLog(p, "listening on", 10)) << p.stderrText();
    if (!c.beforeStart) {
      c.plant(target + ".tmp", victim);
      // Two ticks of the alive task.
      std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    }
    EXPECT_EQ(fileExists(victim), c.victimExists);
    if (c.victimExists) {
      EXPECT_EQ(readFile(victim), "victim");
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target + ".tmp")));
    const std::string content = readFile(target);
    EXPECT_NE(content.find("\"pid\":" + std::to_string(p.helperPid())), std::string::npos) << content;
    if (!c.beforeStart) {
      // Written since the plant: the count has gone past the first two writes.
      EXPECT_EQ(content.find("{\"count\":1,"), std::string::npos) << content;
    }
    EXPECT_EQ(p.stderrText().find("failed"), std::string::npos) << p.stderrText();
    EXPECT_EQ(p.waitExit(0), -1) << "the helper has ended";
  }
}

std::string withoutDate(std::string head) {
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(head, date, "\r\nDate: <date>\r\n");
}

// Sends `request` on a fresh connection and returns its whole answer, head
// (Date replaced) and body; "" when none came.
std::string answerTo(int port, const std::string& request, const std::string& method = "GET") {
  // An HTTP/1.0 answer ends with the connection.
  if (request.find(" HTTP/1.0\r\n") != std::string::npos) return withoutDate(exchange(port, request));
  HttpClient c(port);
  if (!c.send(request)) return "";
  auto r = c.answer(method);
  return r ? withoutDate(r->head) + r->body : "";
}

// A page on a name its owner points at 127.0.0.1 (DNS rebinding) sends its own
// name as Host: every route answers 403 before routing, files or endpoints see
// the request, so it can read no page file, render, listing or state, and send
// no action. Names only this machine resolves, and HTTP/1.0 without Host, pass.
TEST(Hardening, RebindingHostIsRefusedOnEveryRoute) {
  RunningHelper h;
  writeFile(h.web / "index.html", "<p>page</p>");
  writeFile(h.web / ".env", "SECRET=1");
  writeFile(h.ipc / "renders/r.svg", "<svg/>");
  writeFile(h.ipc / "state.json", "{\"secret\":1}");
  const std::string refused =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\n"
      "Date: <date>\r\nContent-Length: 17\r\n\r\nhost not allowed\n";
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the answer, or its status line alone when it passes
  } cases[] = {
      {"page", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", refused},
      {"dot file", "GET /.env HTTP/1.1\r\nHost: evil.example:" + std::to_string(h.port) + "\r\n\r\n",
       refused},
      {"page folder listing", "GET /missing/ HTTP/1.1\r\nHost: evil.example\r\n\r\n", refused},
      {"renders listing", "GET /renders/ HTTP/1.1\r\nHost: evil.example\r\n\r\n", refused},
      {"render", "GET /renders/r.svg HTTP/1.1\r\nHost: EVIL.example\r\n\r\n", refused},
      {"state", "GET /state HTTP/1.1\r\nHost: evil.example\r\n\r\n", refused},
      {"action", "POST /action?type=x HTTP/1.1\r\nHost: evil.example\r\n\r\n", refused},
      {"routing's slash redirect", "GET /renders HTTP/1.1\r\nHost: evil.example\r\n\r\n", refused},
      {"routing's clean-path redirect", "GET //state HTTP/1.1\r\nHost: evil.example\r\n\r\n", refused},
      {"GET *", "GET * HTTP/1.1\r\nHost: evil.example\r\n\r\n", refused},
      {"HTTP/1.0 with a rebound name", "GET / HTTP/1.0\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.0" + refused.substr(8)},
      {"name ending in localhost's", "GET / HTTP/1.1\r\nHost: localhost.evil.example\r\n\r\n", refused},
      {"localhost", "GET /renders/r.svg HTTP/1.1\r\nHost: localhost:" + std::to_string(h.port) + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"a name under localhost", "GET / HTTP/1.1\r\nHost: app.localhost\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"IPv6 literal", "GET /state HTTP/1.1\r\nHost: [::1]\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = answerTo(h.port, c.request);
    if (c.want == refused || c.want.find("host not allowed") != std::string::npos) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    }
  }
  EXPECT_EQ(requestFile(h.ipc.path(), 1), "");
  EXPECT_NE(h.process().stderrText().find("request refused: host evil.example not allowed\n"),
            std::string::npos);
}

// A render opened on its own (an SVG, or a file without extension sniffed as
// HTML) must not script the helper as a page of its origin: every answer under
// /renders/ carries the sandbox, errors and the file handler's redirects too;
// the page's own files do not.
TEST(Hardening, RendersAreSandboxed) {
  RunningHelper h;
  writeFile(h.web / "index.html", "<p>page</p>");
  writeFile(h.ipc / "renders/r.svg",
            "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>fetch('/action')</script></svg>");
  writeFile(h.ipc / "renders/sniffed", "<html><script>fetch('/action')</script></html>");
  fs::create_directory(h.ipc / "renders/sub");
  const std::string csp = "\r\nContent-Security-Policy: sandbox\r\n";
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string extra;  // header lines
    int wantStatus;
    bool wantSandbox;
  } cases[] = {
      {"SVG render", "GET", "/renders/r.svg", "", 200, true},
      {"render sniffed as HTML", "GET", "/renders/sniffed", "", 200, true},
      {"HEAD of a render", "HEAD", "/renders/r.svg", "", 200, true},
      {"byte range", "GET", "/renders/r.svg", "Range: bytes=0-3\r\n", 206, true},
      {"range not satisfiable", "GET", "/renders/r.svg", "Range: bytes=999-\r\n", 416, true},
      {"not modified", "GET", "/renders/r.svg", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", 304,
       true},
      {"listing", "GET", "/renders/", "", 200, true},
      {"missing render", "GET", "/renders/none.png", "", 404, true},
      {"folder without its slash", "GET", "/renders/sub", "", 301, true},
      {"index.html by name", "GET", "/renders/index.html", "", 301, true},
      {"renders spelled with an escape, refused by the prefix strip", "GET", "/%72enders/r.svg", "", 404,
       true},
      {"page", "GET", "/", "", 200, false},
      {"routing's slash redirect", "GET", "/renders", "", 301, false},
  };
  HttpClient c(h.port);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.send(k.method + " " + k.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k.extra + "\r\n"));
    auto r = c.answer(k.method);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.wantStatus) << r->head;
    EXPECT_EQ(r->head.find(csp) != std::string::npos, k.wantSandbox) << r->head;
  }
}

// A name longer than the file system allows (255 bytes an element, 4,096 a
// path) names no file: 404, like any other missing file, not a server error.
TEST(Hardening, NamesTooLongForTheFileSystemAreNotFound) {
  RunningHelper h;
  const std::string notFound = "404 page not found\n";
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"page, one long element", "/" + std::string(300, 'a')},
      {"page, long path", "/" +
                              [] {
                                std::string s;
                                for (int i = 0; i < 50; ++i) s += std::string(100, 'b') + "/";
                                return s + "c";
                              }()},
      {"render, one long element", "/renders/" + std::string(300, 'r') + ".png"},
  };
  HttpClient c(h.port);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.roundTrip("GET", k.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << r->head;
    EXPECT_EQ(r->body, notFound);
  }
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The helper's lines about the heartbeat file, in order.
std::vector<std::string> heartbeatLines(const HelperProcess& p) {
  std::vector<std::string> out;
  for (const std::string& line : logLines(p)) {
    const size_t at = line.find(" heartbeat.json ");
    if (at != std::string::npos) out.push_back(line.substr(at + 1));
  }
  return out;
}

// A plugin's author whose heartbeat the helper cannot use learns it at once, and
// why: one line per change of reason, one when the file is usable again, none
// for a missing file, long before the watchdog would end the helper.
TEST(Hardening, UnusableHeartbeatIsReportedOncePerReason) {
  RunningHelper h;
  const std::string file = h.ipc / "heartbeat.json";
  auto put = [&](const std::string& content) {
    writeFile(file + ".new", content);
    ::rename((file + ".new").c_str(), file.c_str());
  };
  auto fresh = [] { return "{\"ts_ms\":" + std::to_string(nowMs()) + "}"; };
  struct Step {
    const char* name;
    std::function<std::string()> content;  // nullptr: the file is removed
    std::string want;                      // the line this step brings; "" for none
  } steps[] = {
      {"usable", fresh, ""},
      {"float, as time.time()*1000 gives", [] { return "{\"ts_ms\":" + std::to_string(nowMs()) + ".5}"; },
       "heartbeat.json unusable: \"ts_ms\" is not an integer"},
      {"string: the same reason", [] { return "{\"ts_ms\":\"" + std::to_string(nowMs()) + "\"}"; }, ""},
      {"usable again", fresh, "heartbeat.json usable again"},
      {"in the future", [] { return "{\"ts_ms\":" + std::to_string(nowMs() + 60000) + "}"; },
       "heartbeat.json unusable: \"ts_ms\" is in the future"},
      {"larger than 64 KiB",
       [] {
         return "{\"ts_ms\":" + std::to_string(nowMs()) + ",\"pad\":\"" + std::string(70000, 'p') + "\"}";
       },
       "heartbeat.json unusable: too large"},
      {"usable again after the future", fresh, "heartbeat.json usable again"},
      {"removed", nullptr, ""},
      {"half written", [] { return std::string("{\"ts_ms\":"); },
       "heartbeat.json unusable: not valid JSON: unexpected end of JSON input"},
      {"usable at last", fresh, "heartbeat.json usable again"},
  };
  std::vector<std::string> want;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.content) {
      put(step.content());
    } else {
      ::unlink(file.c_str());
    }
    if (!step.want.empty()) {
      want.push_back(step.want);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (heartbeatLines(h.process()).size() < want.size() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // At least one more tick reads the same file, and says nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(step.want.empty() ? 2200 : 1200));
    EXPECT_EQ(heartbeatLines(h.process()), want);
  }
  EXPECT_EQ(h.process().waitExit(0), -1) << h.process().stderrText();
  EXPECT_EQ(h.process().stderrText().find("exiting"), std::string::npos) << h.process().stderrText();
}

}  // namespace
}  // namespace pb::testing
