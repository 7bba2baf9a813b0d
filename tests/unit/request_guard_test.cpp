/*
 * Exercises the checks that decide whether a request may reach the routes. The Host rules come
 * first, on bare strings, then on whole requests, then as a wrapper that answers 403 itself and
 * logs the refused name. A second wrapper adds a sandbox policy to the answers of its handler, and
 * a last check compares the browser's Origin and Sec-Fetch-Site fields with the server's own port.
 * Handlers run against a recorder, so status, headers and body can be read back without a socket.
 */
#include "front/request_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "process/log.h"
#include "support/recorder.h"

namespace pb {
namespace {

// A foreign DNS name can be pointed at a loopback address while the browser still sends that name
// in Host, so names outside localhost are refused whatever they resolve to. Matching is on the
// whole host after an optional numeric port: 127.0.0.1.evil.com and evillocalhost fail,
// app.localhost passes. IPv4 needs four parts of at most 255, so the short form 127.1 fails, and
// IPv6 needs its brackets.
TEST(HostAllowed, OnlyAddressLiteralsAndLocalhostNames) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"127.0.0.1:9423", true},
      {"127.0.0.1", true},
      {"10.1.2.3:80", true},
      {"[::1]:80", true},
      {"[::1]", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"localhost", true},
      {"LOCALHOST:1", true},
      {"app.localhost", true},
      {"App.LocalHost:9423", true},
      {"localhost:", true},
      {"evil.com", false},
      {"evil.com:9423", false},
      {"127.0.0.1.evil.com", false},
      {"localhost.evil.com", false},
      {"evillocalhost", false},
      {".localhost", false},
      {"localhost.", false},
      {"", false},
      {":9423", false},
      {"[::1", false},
      {"::1", false},
      {"[evil.com]", false},
      {"[::1]x", false},
      {"[::1]:80:80", false},
      {"[fe80::1%25eth0]", false},
      {"127.0.0.256", false},
      {"127.1", false},
      {"1.2.3.4.5", false},
      {"1234.0.0.1", false},
      {"127.0.0.1:80:80", false},
      {"localhost:abc", false},
      {"localhost ", false},
      {"127.0.0.1 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hostAllowed(c.host), c.want);
  }
}

TEST(RequestHostAllowed, MissingHostOnlyOnHttp10) {
  struct Case {
    const char* name;
    int versionMinor;
    const char* host;        // r.host
    const char* hostHeader;  // nullptr: no Host field
    bool want;
  } cases[] = {
      {"1.1 loopback", 1, "127.0.0.1:9423", "127.0.0.1:9423", true},
      {"1.1 rebound name", 1, "evil.com:9423", "evil.com:9423", false},
      {"1.1 empty host", 1, "", "", false},
      {"1.0 without host", 0, "", nullptr, true},
      {"1.0 empty host", 0, "", "", false},
      {"1.0 rebound name", 0, "evil.com", "evil.com", false},
      {"absolute target, foreign Host field", 1, "127.0.0.1", "evil.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = testing::makeRequest("GET", "/state");
    r.versionMinor = c.versionMinor;
    r.host = c.host;
    // Removed first so that a case with nullptr has no Host field, whatever makeRequest put there.
    r.headers.remove("Host");
    if (c.hostHeader) r.headers.set("Host", c.hostHeader);
    EXPECT_EQ(requestHostAllowed(r), c.want);
  }
}

// What the guard logged while `run` ran, one string per line without its stamp.
std::vector<std::string> loggedBy(const std::function<void()>& run) {
  int fds[2];
  // The write end stays open in this process while the pipe is read, so a blocking read would wait
  // forever after the last line. With O_NONBLOCK it returns -1 and the loop ends.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  setLogFd(fds[1]);
  run();
  // Logging goes back to standard error before the pipe is closed, or later messages would go to a
  // closed descriptor.
  setLogFd(2);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::close(fds[1]);
  std::vector<std::string> lines;
  // Text after the last newline is dropped, so what comes back are complete lines.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = text.substr(at, nl - at);
    // The stamp ends at the first space. For a line without one, find gives npos, adding 1 wraps
    // to 0, and the line is kept whole.
    lines.push_back(line.substr(line.find(' ') + 1));
  }
  return lines;
}

// The guard answers a rebound name itself, before the routes (and so every
// route, redirect and file) see the request; the error form carries nothing
// the routes would have set.
TEST(RefuseForeignHosts, AnswersBeforeTheRoutes) {
  struct Case {
    const char* name;
    int versionMinor;
    const char* host;  // nullptr: no Host field
    bool passes;
    const char* wantLog;  // "" for none
  } cases[] = {
      {"rebound name", 1, "evil.com:9423", false, "request refused: host evil.com:9423 not allowed"},
      {"name under localhost's", 1, "localhost.evil.com", false,
       "request refused: host localhost.evil.com not allowed"},
      {"address with a foreign tail", 1, "127.0.0.1.evil.com", false,
       "request refused: host 127.0.0.1.evil.com not allowed"},
      {"HTTP/1.0 with a rebound name", 0, "evil.com", false, "request refused: host evil.com not allowed"},
      {"control bytes logged escaped", 1, "evil\x7f\xc2\x85", false,
       "request refused: host evil\\x7f\\u0085 not allowed"},
      {"address", 1, "127.0.0.1:9423", true, ""},
      {"localhost name", 1, "localhost:9423", true, ""},
      {"IPv6 literal", 1, "[::1]:9423", true, ""},
      {"HTTP/1.0 without Host", 0, nullptr, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reached = false;
    http::Handler guarded = refuseForeignHosts([&](http::ResponseWriter& w, const http::Request&) {
      reached = true;
      // Set as a marker: if it turns up in a refusal, the inner handler had a hand in the answer.
      w.header().set("Cache-Control", "no-cache");
      w.write("inner");
    });
    http::Request r = testing::makeRequest("GET", "/renders/");
    r.versionMinor = c.versionMinor;
    r.host = c.host != nullptr ? c.host : "";
    r.headers.remove("Host");
    if (c.host != nullptr) r.headers.set("Host", c.host);
    testing::Recorder rec;
    const std::vector<std::string> log = loggedBy([&] { guarded(rec, r); });
    EXPECT_EQ(reached, c.passes);
    // Comparing whole vectors also catches a second line for a refusal and a stray line for a
    // request that passes.
    EXPECT_EQ(log, c.wantLog[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.wantLog});
    if (c.passes) {
      EXPECT_EQ(rec.body, "inner");
      continue;
    }
    EXPECT_EQ(rec.status, 403);
    EXPECT_EQ(rec.body, "host not allowed\n");
    EXPECT_EQ(rec.sent.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.sent.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(rec.sent.has("Cache-Control"));
  }
}

// Every answer of the wrapped handler carries the sandbox, whatever it sends.
TEST(Sandboxed, EveryAnswerCarriesThePolicy) {
  struct Case {
    const char* name;
    // The handlers answer in different ways: plain body, httpError, a redirect with its own
    // header, a bare 304. The policy has to survive them all, since SVG and similar files can
    // carry script.
    http::Handler inner;
    int wantStatus;
  } cases[] = {
      {"file", [](http::ResponseWriter& w, const http::Request&) { w.write("<svg/>"); }, 200},
      {"error form",
       [](http::ResponseWriter& w, const http::Request&) { http::httpError(w, "404 page not found", 404); },
       404},
      {"redirect",
       [](http::ResponseWriter& w, const http::Request&) {
         w.header().set("Location", "sub/");
         w.writeHeader(301);
       },
       301},
      {"not modified", [](http::ResponseWriter& w, const http::Request&) { w.writeHeader(304); }, 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Recorder rec;
    sandboxed(c.inner)(rec, testing::makeRequest("GET", "/renders/r.svg"));
    EXPECT_EQ(rec.status, c.wantStatus);
    EXPECT_EQ(rec.sent.get("Content-Security-Policy"), "sandbox");
  }
}

TEST(CrossSiteReason, OnlyOurOwnOriginPasses) {
  struct Case {
    const char* name;
    uint16_t port;
    std::vector<std::pair<const char*, const char*>> headers;
    // The enum is what tells pass from refusal: an empty Origin is refused, yet its offending text
    // is empty too.
    CrossSite want;
    const char* offending;
  } cases[] = {
      {"no browser headers", 9423, {}, CrossSite::none, ""},
      {"own origin by address", 9423, {{"Origin", "http://127.0.0.1:9423"}}, CrossSite::none, ""},
      {"own origin by name", 9423, {{"Origin", "http://localhost:9423"}}, CrossSite::none, ""},
      {"same-origin", 9423, {{"Sec-Fetch-Site", "same-origin"}}, CrossSite::none, ""},
      {"typed into the address bar", 9423, {{"Sec-Fetch-Site", "none"}}, CrossSite::none, ""},
      {"both, own",
       9423,
       {{"Origin", "http://127.0.0.1:9423"}, {"Sec-Fetch-Site", "same-origin"}},
       CrossSite::none,
       ""},
      {"default port left out", 80, {{"Origin", "http://127.0.0.1"}}, CrossSite::none, ""},
      {"foreign site", 9423, {{"Origin", "https://evil.example"}}, CrossSite::origin, "https://evil.example"},
      {"opaque origin", 9423, {{"Origin", "null"}}, CrossSite::origin, "null"},
      {"another local port",
       9423,
       {{"Origin", "http://127.0.0.1:9424"}},
       CrossSite::origin,
       "http://127.0.0.1:9424"},
      {"port prefix",
       9423,
       {{"Origin", "http://127.0.0.1:94230"}},
       CrossSite::origin,
       "http://127.0.0.1:94230"},
      {"no port on another port",
       9423,
       {{"Origin", "http://localhost"}},
       CrossSite::origin,
       "http://localhost"},
      {"https", 9423, {{"Origin", "https://127.0.0.1:9423"}}, CrossSite::origin, "https://127.0.0.1:9423"},
      {"name in capitals",
       9423,
       {{"Origin", "http://LOCALHOST:9423"}},
       CrossSite::origin,
       "http://LOCALHOST:9423"},
      {"subdomain",
       9423,
       {{"Origin", "http://app.localhost:9423"}},
       CrossSite::origin,
       "http://app.localhost:9423"},
      {"trailing slash",
       9423,
       {{"Origin", "http://127.0.0.1:9423/"}},
       CrossSite::origin,
       "http://127.0.0.1:9423/"},
      {"empty", 9423, {{"Origin", ""}}, CrossSite::origin, ""},
      {"second Origin foreign",
       9423,
       {{"Origin", "http://127.0.0.1:9423"}, {"Origin", "https://evil.example"}},
       CrossSite::origin,
       "https://evil.example"},
      {"cross-site", 9423, {{"Sec-Fetch-Site", "cross-site"}}, CrossSite::fetchSite, "cross-site"},
      {"same-site is another origin",
       9423,
       {{"Sec-Fetch-Site", "same-site"}},
       CrossSite::fetchSite,
       "same-site"},
      {"own Origin, cross-site fetch",
       9423,
       {{"Origin", "http://127.0.0.1:9423"}, {"Sec-Fetch-Site", "cross-site"}},
       CrossSite::fetchSite,
       "cross-site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = testing::makeRequest("POST", "/action?type=t");
    // Uses add, not set, so that the case with two Origin fields sends both and the foreign second
    // one is seen.
    for (const auto& [name, value] : c.headers) r.headers.add(name, value);
    // This is a view that may point into the request, so it is compared while r is still alive.
    std::string_view offending;
    EXPECT_EQ(crossSiteReason(r, c.port, offending), c.want);
    EXPECT_EQ(offending, c.offending);
  }
}

}  // namespace
}  // namespace pb
