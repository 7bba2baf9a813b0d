#include <gtest/gtest.h>

#include "support/helper_process.h"

namespace pb::testing {
namespace {

TEST(Startup, WritesReadyFileAndServes) {
  RunningHelper h;
  EXPECT_GT(h.port, 0);
  EXPECT_TRUE(fileExists(h.ipc / "renders"));
  std::string answer = exchange(h.port, "GET /nothing-here HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
}

}  // namespace
}  // namespace pb::testing
