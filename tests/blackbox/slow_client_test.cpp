// Connections whose answers cannot be written at once: a client that reads
// slowly gets every byte in order, later pipelined requests wait behind the
// unwritten answer, and other connections are served meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

const std::string kState = "{\"version\":7}";

std::string randomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(SlowClient, GetsLargeAnswersWholeWithPipelinedRequestsBehindThem) {
  RunningHelper h;
  writeFile(h.ipc / "state.json", kState);
  // Far more than the socket buffers hold while the client does not read (they
  // grow only as it reads), so the answer has to wait for the reader.
  const std::string big = randomBytes(24 << 20);
  writeFile(h.ipc / "renders/big.png", big);

  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"file sent whole", "GET /renders/big.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"file as a range", "GET /renders/big.png HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(h.port, 60000);
    ASSERT_TRUE(client.connected());
    const std::string requests =
        c.request + c.request + "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(client.send(requests));

    // Meanwhile the server answers others, one of them sharing whatever serves
    // the stalled connection: this would hang if the stalled answer held it.
    const unsigned others = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < others; ++i) {
      std::string other =
          exchange(h.port, "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 60);
      ASSERT_EQ(other.substr(0, 17), "HTTP/1.1 200 OK\r\n") << other.substr(0, 200);
      ASSERT_GE(other.size(), kState.size());
      EXPECT_EQ(other.substr(other.size() - kState.size()), kState);
    }

    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const std::optional<HttpAnswer> a = client.answer();
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->framing, Framing::Length);
      EXPECT_EQ(a->head.substr(0, c.status.size()), c.status);
      EXPECT_TRUE(a->body == big) << a->body.size();
    }
    const std::optional<HttpAnswer> last = client.answer();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->framing, Framing::Length);
    EXPECT_EQ(last->head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(last->body, kState);
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST(SlowClient, BodiesAndRefusalsAfterAnswersOnTheSameConnection) {
  RunningHelper h;
  writeFile(h.ipc / "state.json", kState);
  struct Case {
    const char* name;
    std::string second;
    std::string wantSecond;  // start of the second answer
    bool third;              // a third request is answered after it
  } cases[] = {
      {"action with a body",
       "POST /action?type=t HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 202 Accepted\r\n", true},
      {"chunked body",
       "POST /action?type=t HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 202 Accepted\r\n", true},
      {"refused", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header\r\n",
       false},
  };
  const std::string get = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string last = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = exchange(h.port, get + c.second + last, 30);
    size_t first = out.find("HTTP/1.1 200 OK\r\n");
    ASSERT_EQ(first, 0u) << out;
    size_t second = out.find(c.wantSecond);
    ASSERT_NE(second, std::string::npos) << out;
    size_t third = out.find("HTTP/1.1 200 OK\r\n", second);
    EXPECT_EQ(third != std::string::npos, c.third) << out;
  }
}

}  // namespace
}  // namespace pb::testing
