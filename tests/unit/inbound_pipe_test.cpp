// The pipe of a child's standard error, read on a thread of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pagebridge/base/inbound_pipe.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace pb {
namespace {

// Everything the pipe gives until it ends, read on a thread of its own.
std::future<std::string> readToEnd(InboundPipe& pipe) {
  return std::async(std::launch::async, [&pipe] {
    std::string got;
    while (pipe.readSome(got) == InboundPipe::Read::bytes) {
    }
    return got;
  });
}

TEST(InboundPipe, EndsWhenEveryWriterHasClosedIt) {
  Result<InboundPipe> opened = InboundPipe::open();
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  InboundPipe& pipe = opened.value();
  EXPECT_NE(::fcntl(pipe.writeEnd(), F_GETFD) & FD_CLOEXEC, 0);  // no child inherits it by accident
  std::future<std::string> got = readToEnd(pipe);
  writeAll(pipe.writeEnd(), "first line\n");
  writeAll(pipe.writeEnd(), "second");
  pipe.closeWriteEnd();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), "first line\nsecond");
  EXPECT_EQ(pipe.writeEnd(), -1);
}

// A copy of the write end lives on (a grandchild, say): once asked, the reader
// takes what the pipe holds and ends without waiting for that copy.
TEST(InboundPipe, StopsWaitingWhenAsked) {
  struct Case {
    std::string name;
    bool stopBeforeReading;
  } cases[] = {{"while the reader waits", false}, {"before the reader starts", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<InboundPipe> opened = InboundPipe::open();
    ASSERT_TRUE(opened.ok());
    InboundPipe& pipe = opened.value();
    const int copy = ::dup(pipe.writeEnd());
    pipe.closeWriteEnd();
    writeAll(copy, "left in the pipe");
    if (c.stopBeforeReading) pipe.stopWaiting();
    std::future<std::string> got = readToEnd(pipe);
    if (!c.stopBeforeReading) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader waits on the pipe
      pipe.stopWaiting();
    }
    const bool ended = got.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::close(copy);  // lets a reader that missed the stop end all the same
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.get(), "left in the pipe");
  }
}

// More than a pipe holds arrives whole.
TEST(InboundPipe, WriteAllWritesEveryByte) {
  Result<InboundPipe> opened = InboundPipe::open();
  ASSERT_TRUE(opened.ok());
  InboundPipe& pipe = opened.value();
  std::future<std::string> got = readToEnd(pipe);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  writeAll(pipe.writeEnd(), big);
  pipe.closeWriteEnd();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), big);
  writeAll(-1, "nowhere");  // a failed write only gives up
}

}  // namespace
}  // namespace pb
