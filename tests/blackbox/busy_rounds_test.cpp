// Many connections ready at once, each with a pipelined mix of requests: the
// answers the server gathers per round and sends together must reach every
// connection whole and in order, around file bodies sent on their own, a
// request body dropped midway, and a close;
// the files the round's handlers read are all closed once the load is over.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blackbox/reliability_support.h"
#include "support/helper_process.h"
#include "support/http_client.h"

namespace pb::testing {
namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(BusyRounds, PipelinedMixesOnManyConnectionsAnswerWholeAndInOrder) {
  RunningHelper h;
  const std::string state = "{\"version\":3,\"phase\":\"busy\"}";
  const std::string small = randomBytes(10240, 1);
  // Large enough to go by sendfile, between answers that are gathered.
  const std::string large = randomBytes(300000, 2);
  writeFile(h.ipc / "state.json", state);
  writeFile(h.ipc / "renders/small.png", small);
  writeFile(h.ipc / "renders/large.png", large);

  struct Want {
    int status;
    const std::string* body;
  };
  const std::string none;
  struct Script {
    std::string requests;
    std::vector<std::string> methods;
    std::vector<Want> want;
  };
  const std::string get = "GET /renders/small.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string lead = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get +
                           "GET /renders/large.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                           "HEAD /renders/small.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                           "GET /renders/small.png HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: *\r\n\r\n" +
                           get;
  const std::string last = "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::vector<Want> leadWant = {{200, &state}, {200, &small}, {200, &large},
                                      {200, &none},  {304, &none},  {200, &small}};
  const std::vector<std::string> leadMethods = {"GET", "GET", "GET", "HEAD", "GET", "GET"};
  auto join = [](std::vector<Want> a, std::vector<Want> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto joinM = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Script> scripts = {
      // Ends on the loop: the close comes after answers gathered in the same round.
      {lead + get + last, joinM(leadMethods, {"GET", "GET"}), join(leadWant, {{200, &small}, {200, &state}})},
      // A request body, dropped before its handler runs, midway.
      {lead + "POST /action?type=busy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\na=b" + get +
           last,
       joinM(leadMethods, {"POST", "GET", "GET"}),
       join(leadWant, {{202, &none}, {200, &small}, {200, &state}})},
  };

  const auto [baseFds, baseThreads] = restingCounts(h.process().pid());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    constexpr int kClients = 48;
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<HttpClient>(h.port));
      ASSERT_TRUE(clients.back()->connected());
    }
    // Every script goes out before any answer is read, so the server finds many
    // connections ready in the same round.
    for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i]->send(scripts[i % scripts.size()].requests));

    std::vector<bool> open(kClients, true);
    int left = kClients;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
      std::vector<pollfd> ps;
      std::vector<int> which;
      for (int i = 0; i < kClients; ++i) {
        if (open[i]) {
          ps.push_back({clients[i]->fd(), POLLIN, 0});
          which.push_back(i);
        }
      }
      if (::poll(ps.data(), ps.size(), 1000) <= 0) continue;
      for (size_t k = 0; k < ps.size(); ++k) {
        if (!(ps[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (!clients[which[k]]->receive(0)) {
          open[which[k]] = false;
          --left;
        }
      }
    }
    std::vector<std::string> got(kClients);
    for (int i = 0; i < kClients; ++i) got[i] = clients[i]->takeReceived();
    clients.clear();
    ASSERT_EQ(left, 0) << "connections the server did not close";

    for (int i = 0; i < kClients; ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      const Script& sc = scripts[i % scripts.size()];
      const std::vector<Want>& want = sc.want;
      const SplitAnswers split = splitAnswers(got[i], sc.methods);
      const std::vector<HttpAnswer>& answers = split.answers;
      ASSERT_EQ(answers.size(), want.size()) << got[i].substr(0, 300);
      ASSERT_TRUE(split.rest.empty()) << "bytes nobody asked for: " << split.rest.substr(0, 300);
      for (size_t j = 0; j < want.size(); ++j) {
        SCOPED_TRACE("answer " + std::to_string(j));
        EXPECT_EQ(answers[j].status, want[j].status) << answers[j].head;
        EXPECT_TRUE(answers[j].body == *want[j].body) << "body of " << answers[j].body.size() << " bytes";
      }
      EXPECT_NE(answers[3].head.find("Content-Length: 10240\r\n"), std::string::npos);
    }
  }
  // Every connection has ended, so only the descriptors held at rest remain.
  EXPECT_TRUE(settlesTo(h.process().pid(), baseFds, baseThreads, 10))
      << "descriptors " << openDescriptors(h.process().pid()) << " of " << baseFds;
}

}  // namespace
}  // namespace pb::testing
