#include "front/action_endpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "exchange/json_writer.h"
#include "process/log.h"
#include "support/helper_process.h"
#include "support/recorder.h"

namespace pb {
namespace {

using testing::makeRequest;
using testing::Recorder;
using testing::TempDir;

constexpr uint16_t kPort = 9423;

class FixedClock final : public Clock {
 public:
  int64_t wallNanos() const override { return 1700000000123456789; }
  int64_t monotonicNanos() const override { return 0; }
};
const FixedClock fixedClock;

// Sends the log to a file for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open((dir_ / "log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0644);
    setLogFd(fd_);
  }
  ~LogCapture() {
    setLogFd(2);
    ::close(fd_);
  }
  // The lines so far without their timestamps.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = testing::readFile(dir_ / "log");
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl - at);
      out.push_back(line.substr(std::min(line.size(), line.find(' ') + 1)));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

 private:
  TempDir dir_;
  int fd_ = -1;
};

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Recorder post(const ActionConfig& config, const std::string& query) {
  Recorder rec;
  handleAction(rec, makeRequest("POST", "/action?" + query), config);
  return rec;
}

// The id of the one request file in `dir`, "" when there is not exactly one.
std::string onlyRequestId(const std::string& dir) {
  std::vector<std::string> names = filesIn(dir);
  if (names.size() != 1) return "";
  static const std::regex form("req-(-?[0-9]+-[0-9]{6,})\\.json");
  std::smatch m;
  return std::regex_match(names[0], m, form) ? m[1].str() : "";
}

uint64_t seqOf(const std::string& id) {
  return std::stoull(id.substr(id.rfind('-') + 1));
}

// Posts an accepted action in a folder of its own and returns its sequence number.
uint64_t nextSeq() {
  TempDir ipc;
  Recorder rec = post(ActionConfig{ipc.path(), kPort, &fixedClock}, "type=probe");
  EXPECT_EQ(rec.status, 202);
  std::string id = onlyRequestId(ipc.path());
  EXPECT_FALSE(id.empty());
  return id.empty() ? 0 : seqOf(id);
}

// "T-I", the label of the I-th action of thread T.
std::string label(int t, int i) {
  std::string out = std::to_string(t);
  out += '-';
  out += std::to_string(i);
  return out;
}

std::string replaceId(std::string text, const std::string& id) {
  for (size_t at; (at = text.find("ID")) != std::string::npos;) text.replace(at, 2, id);
  return text;
}

TEST(HandleAction, WritesTheQueryAsOneRequestFile) {
  struct Case {
    const char* name;
    std::string query;
    std::string wantJson;  // ID stands for the request id
    std::string wantType;  // as logged
  } cases[] = {
      {"type only", "type=click", R"({"action":"click","id":"ID"})", "click"},
      {"members sorted by key bytes", "type=set&z=1&B=2&a=3&_=4",
       R"({"B":"2","_":"4","a":"3","action":"set","id":"ID","z":"1"})", "set"},
      {"first type wins", "type=a&type=b", R"({"action":"a","id":"ID"})", "a"},
      {"first value wins", "k=1&type=t&k=2", R"({"action":"t","id":"ID","k":"1"})", "t"},
      {"id and action overwritten", "id=mine&action=mine&type=t", R"({"action":"t","id":"ID"})", "t"},
      {"Type is an ordinary key", "Type=x&type=t", R"({"Type":"x","action":"t","id":"ID"})", "t"},
      {"raw semicolon drops only its pair", "type=t&a=1;b=2&c=3", R"({"action":"t","c":"3","id":"ID"})", "t"},
      {"bad escapes drop only their pairs", "a=%zz&type=t&b=%4&c%=1&d=%41",
       R"({"action":"t","d":"A","id":"ID"})", "t"},
      {"html characters escaped", "type=t&v=%3Cb%3E%26",
       R"({"action":"t","id":"ID","v":"\u003cb\u003e\u0026"})", "t"},
      {"plus, either hex case, number sign", "type=t&k=a+b%2f%2F&f=1#x",
       R"({"action":"t","f":"1#x","id":"ID","k":"a b//"})", "t"},
      {"control and invalid bytes", "type=t&v=%00%0A%FF", R"({"action":"t","id":"ID","v":"\u0000\n\ufffd"})",
       "t"},
      {"empty key", "type=t&=v", R"({"":"v","action":"t","id":"ID"})", "t"},
      {"type with a newline stays one log line", "type=a%0Ab", R"({"action":"a\nb","id":"ID"})", "a\\nb"},
      {"type with NUL and ESC", "type=a%00%1Bb", R"({"action":"a\u0000\u001bb","id":"ID"})", "a\\x00\\x1bb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ipc;
    LogCapture log;
    Recorder rec = post(ActionConfig{ipc.path(), kPort, &fixedClock}, c.query);
    EXPECT_EQ(rec.status, 202);
    EXPECT_EQ(rec.body, "");
    EXPECT_TRUE(rec.sent.empty());
    const std::string id = onlyRequestId(ipc.path());
    ASSERT_EQ(id.rfind("1700000000123456789-", 0), 0u) << id;
    const std::string json = testing::readFile(ipc / ("req-" + id + ".json"));
    EXPECT_EQ(json, replaceId(c.wantJson, id));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"action " + c.wantType + " " + json});
  }
}

// The log shows the JSON escaped like other outside text and cut to its first
// 1,024 bytes; the request file keeps it whole and as written.
TEST(HandleAction, LogLineShowsTheJsonEscapedAndCut) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // {"action":"t","id":"1700000000123456789-NNNNNN","v":" is 53 bytes long.
  struct Case {
    const char* name;
    std::string query;
    std::string wantValueInFile;
    std::string wantValueShown;  // after the 53 bytes; ellipsis included when cut
  } cases[] = {
      {"next line escaped", "type=t&v=a%C2%85b",
       "a\xC2\x85"
       "b",
       "a\\u0085b\"}"},
      {"bidi isolate escaped", "type=t&v=%E2%81%A6x", "\xE2\x81\xA6x", "\\u2066x\"}"},
      {"exactly 1,024 bytes kept whole", "type=t&v=" + std::string(969, 'a'), std::string(969, 'a'),
       std::string(969, 'a') + "\"}"},
      {"one byte more is cut", "type=t&v=" + std::string(970, 'a'), std::string(970, 'a'),
       std::string(970, 'a') + "\"" + ellipsis},
      {"cut before a character it would split", "type=t&v=" + std::string(970, 'a') + "%C3%A9",
       std::string(970, 'a') + "\xC3\xA9", std::string(970, 'a') + ellipsis},
      {"escapes count as shown",
       "type=t&v=" + std::string(200, 'a') +
           [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "%C2%85";
             return s;
           }(),
       "",
       std::string(200, 'a') +
           [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "\\u0085";
             return s.substr(0, 1024 - 53 - 200);
           }() +
           ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ipc;
    LogCapture log;
    ASSERT_EQ(post(ActionConfig{ipc.path(), kPort, &fixedClock}, c.query).status, 202);
    const std::string id = onlyRequestId(ipc.path());
    const std::string json = testing::readFile(ipc / ("req-" + id + ".json"));
    const std::string lead = R"({"action":"t","id":")" + id + R"(","v":")";
    ASSERT_EQ(lead.size(), 53u);
    if (!c.wantValueInFile.empty()) {
      EXPECT_EQ(json, lead + c.wantValueInFile + "\"}");
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{"action t " + lead + c.wantValueShown});
  }
}

TEST(HandleAction, IdIsNanosecondsAndSequencePaddedToSixDigits) {
  struct NegativeClock final : Clock {
    int64_t wallNanos() const override { return -5; }
    int64_t monotonicNanos() const override { return 0; }
  } negative;
  TempDir ipc;
  const uint64_t seq = nextSeq() + 1;
  ASSERT_EQ(post(ActionConfig{ipc.path(), kPort, &negative}, "type=t").status, 202);
  char want[32];
  snprintf(want, sizeof want, "-5-%06llu", static_cast<unsigned long long>(seq));
  EXPECT_EQ(onlyRequestId(ipc.path()), want);
}

TEST(HandleAction, RefusalsWriteNothingAndUseNoNumber) {
  struct Case {
    const char* name;
    std::string method;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    int wantStatus;
    std::string wantBody;
    std::string wantLog;  // "" for none
  } cases[] = {
      {"GET", "GET", "type=click", {}, 405, "POST only\n", ""},
      {"lower-case post", "post", "type=click", {}, 405, "POST only\n", ""},
      {"HEAD", "HEAD", "type=click", {}, 405, "POST only\n", ""},
      {"no query", "POST", "", {}, 400, "missing type\n", ""},
      {"empty type", "POST", "type=", {}, 400, "missing type\n", ""},
      {"type without equals", "POST", "type&x=1", {}, 400, "missing type\n", ""},
      {"first type empty", "POST", "type=&type=click", {}, 400, "missing type\n", ""},
      {"Type in capitals", "POST", "Type=click", {}, 400, "missing type\n", ""},
      {"type pair dropped", "POST", "type=a;b&type=%zz", {}, 400, "missing type\n", ""},
      {"form body ignored",
       "POST",
       "",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       400,
       "missing type\n",
       ""},
      {"foreign Origin",
       "POST",
       "type=click",
       {{"Origin", "https://evil.example"}},
       403,
       "origin not allowed\n",
       "action refused: origin https://evil.example not allowed"},
      {"opaque Origin",
       "POST",
       "type=click",
       {{"Origin", "null"}},
       403,
       "origin not allowed\n",
       "action refused: origin null not allowed"},
      {"Origin with control bytes logged escaped",
       "POST",
       "type=click",
       {{"Origin", "http://a\x7f\x01"}},
       403,
       "origin not allowed\n",
       "action refused: origin http://a\\x7f\\x01 not allowed"},
      {"cross-site fetch",
       "POST",
       "type=click",
       {{"Sec-Fetch-Site", "cross-site"}},
       403,
       "origin not allowed\n",
       "action refused: Sec-Fetch-Site cross-site not allowed"},
      {"same-site fetch",
       "POST",
       "type=click",
       {{"Sec-Fetch-Site", "same-site"}},
       403,
       "origin not allowed\n",
       "action refused: Sec-Fetch-Site same-site not allowed"},
      {"foreign Origin before missing type",
       "POST",
       "",
       {{"Origin", "https://evil.example"}},
       403,
       "origin not allowed\n",
       "action refused: origin https://evil.example not allowed"},
      {"foreign GET is only a wrong method",
       "GET",
       "type=click",
       {{"Origin", "https://evil.example"}},
       405,
       "POST only\n",
       ""},
  };
  const uint64_t before = nextSeq();
  TempDir ipc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    http::Request r = makeRequest(c.method, "/action?" + c.query);
    for (const auto& [name, value] : c.headers) r.headers.set(name, value);
    if (auto host = r.headers.get("Host")) r.host = std::string(*host);
    Recorder rec;
    rec.header().set("Cache-Control", "no-cache");
    handleAction(rec, r, ActionConfig{ipc.path(), kPort, &fixedClock});
    EXPECT_EQ(rec.status, c.wantStatus);
    EXPECT_EQ(rec.body, c.wantBody);
    EXPECT_EQ(rec.sent.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.sent.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec.sent.get("Cache-Control"), "no-cache");
    EXPECT_FALSE(rec.sent.has("Allow"));
    EXPECT_EQ(log.lines(),
              c.wantLog.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.wantLog});
    EXPECT_TRUE(filesIn(ipc.path()).empty());
  }
  EXPECT_EQ(nextSeq(), before + 1);
}

TEST(HandleAction, OwnPageAndNonBrowserClientsAreAccepted) {
  struct Case {
    const char* name;
    int versionMinor;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"no browser headers", 1, {}},
      {"own origin by address", 1, {{"Origin", "http://127.0.0.1:9423"}, {"Sec-Fetch-Site", "same-origin"}}},
      {"own origin by name", 1, {{"Origin", "http://localhost:9423"}, {"Host", "localhost:9423"}}},
      {"address bar", 1, {{"Sec-Fetch-Site", "none"}}},
      {"IPv6 literal host", 1, {{"Host", "[::1]:9423"}}},
      {"HTTP/1.0 without Host", 0, {{"Host", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ipc;
    LogCapture log;
    http::Request r = makeRequest("POST", "/action?type=click");
    r.versionMinor = c.versionMinor;
    for (const auto& [name, value] : c.headers) r.headers.set(name, value);
    r.host = std::string(r.headers.get("Host").value_or(""));
    if (r.host.empty()) r.headers.remove("Host");
    Recorder rec;
    handleAction(rec, r, ActionConfig{ipc.path(), kPort, &fixedClock});
    EXPECT_EQ(rec.status, 202);
    EXPECT_FALSE(onlyRequestId(ipc.path()).empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("action click {", 0), 0u);
  }
}

TEST(HandleAction, ConcurrentActionsGetConsecutiveNumbersAndFilesOfTheirOwn) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  TempDir ipc;
  LogCapture log;
  const ActionConfig config{ipc.path(), kPort};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        if (post(config, "type=click&n=" + label(t, i)).status == 202) ++accepted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted, kThreads * kPerThread);

  std::set<uint64_t> seqs;
  std::set<std::string> ns;
  const std::regex form("req-([0-9]{19}-[0-9]{6,})\\.json");
  for (const std::string& name : filesIn(ipc.path())) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, form)) << name;
    const std::string id = m[1];
    seqs.insert(seqOf(id));
    const std::string json = testing::readFile(ipc / name);
    const std::string head = R"({"action":"click","id":")" + id + R"(","n":")";
    ASSERT_EQ(json.rfind(head, 0), 0u) << json;
    ASSERT_EQ(json.substr(json.size() - 2), "\"}") << json;
    ns.insert(json.substr(head.size(), json.size() - head.size() - 2));
  }
  ASSERT_EQ(seqs.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(*seqs.rbegin() - *seqs.begin(), uint64_t{kThreads * kPerThread - 1});
  std::set<std::string> wantNs;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) wantNs.insert(label(t, i));
  }
  EXPECT_EQ(ns, wantNs);

  // One whole line per action.
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread});
  const std::regex line(R"(action click \{"action":"click","id":"[0-9]{19}-[0-9]{6,}","n":"[0-9]-[0-9]+"\})");
  for (const std::string& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

TEST(HandleAction, FailedWriteAnswers500AndUsesUpItsNumber) {
  TempDir base;
  const std::string notAFolder = base / "ipc";
  testing::writeFile(notAFolder, "a file where the shared folder should be");
  const uint64_t before = nextSeq();
  LogCapture log;
  Recorder rec;
  rec.header().set("Cache-Control", "no-cache");
  handleAction(rec, makeRequest("POST", "/action?type=sa%0Ave&x=1"),
               ActionConfig{notAFolder, kPort, &fixedClock});
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, "write failed\n");
  EXPECT_EQ(rec.sent.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.sent.get("Cache-Control"), "no-cache");
  char id[48];
  snprintf(id, sizeof id, "1700000000123456789-%06llu", static_cast<unsigned long long>(before + 1));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"action sa\\nve: write failed: open " + notAFolder +
                                                  "/req-" + id + ".json.tmp: not a directory"});
  EXPECT_EQ(filesIn(base.path()), std::vector<std::string>{"ipc"});
  EXPECT_EQ(nextSeq(), before + 2);
}

}  // namespace
}  // namespace pb
