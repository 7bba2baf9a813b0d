// The ring that makes a round's socket calls and closes in one go: results come
// back by tag, an empty socket answers at once instead of holding the round, a
// peer that left is reported without a signal, and a closed file is gone.
#include "front/http/io_ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

namespace pb::http {
namespace {

// Two connected stream sockets, closed at the end of the test. A test that closes one end itself
// must set that entry to -1, or the destructor would close the number a second time, perhaps after
// it was given to another file.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

TEST(IoRing, ResultsComeBackByTagAndEmptySocketsDoNotWait) {
  auto ring = IoRing::create(8);
  if (!ring) GTEST_SKIP() << "no io_uring on this kernel";
  Pair a, b;
  char got[16] = {};
  char empty[16];
  ring->send(a.fd[0], "hello", 5, 0, 1);
  ring->recv(b.fd[1], empty, sizeof empty, 2);
  std::map<uint64_t, int> results;
  ASSERT_TRUE(ring->run([&](uint64_t tag, int result) { results[tag] = result; }));
  // A result is the byte count, or a negated errno on failure. Nothing was ever sent on b, so its
  // receive gives -EAGAIN. Keying by tag makes the order of completion irrelevant.
  EXPECT_EQ(results, (std::map<uint64_t, int>{{1, 5}, {2, -EAGAIN}}));

  // The five bytes sent in the first run wait at the other end of a, so this receive finds them at
  // once.
  ring->recv(a.fd[1], got, sizeof got, 7);
  results.clear();
  ASSERT_TRUE(ring->run([&](uint64_t tag, int result) { results[tag] = result; }));
  EXPECT_EQ(results, (std::map<uint64_t, int>{{7, 5}}));
  EXPECT_EQ(std::string(got, 5), "hello");
  // Nothing queued: nothing to report.
  EXPECT_TRUE(ring->run([&](uint64_t, int) { ADD_FAILURE() << "no operation was queued"; }));
}

TEST(IoRing, FullRingRunsEveryEntryOnce) {
  auto ring = IoRing::create(8);
  if (!ring) GTEST_SKIP() << "no io_uring on this kernel";
  Pair p;
  int queued = 0;
  for (; !ring->full(); ++queued) ring->send(p.fd[0], "x", 1, 0, static_cast<uint64_t>(queued));
  EXPECT_EQ(queued, 8);
  std::map<uint64_t, int> results;
  // Results are added up per tag, so an entry reported twice would show as 2 instead of 1.
  ASSERT_TRUE(ring->run([&](uint64_t tag, int result) { results[tag] += result; }));
  ASSERT_EQ(results.size(), 8u);
  for (auto& [tag, result] : results) EXPECT_EQ(result, 1) << "tag " << tag;
  EXPECT_TRUE(ring->empty());
  char buf[16];
  // MSG_DONTWAIT makes missing bytes fail the check instead of blocking the test.
  EXPECT_EQ(::recv(p.fd[1], buf, sizeof buf, MSG_DONTWAIT), 8);
}

TEST(IoRing, PeerThatLeftIsAResultNotASignal) {
  auto ring = IoRing::create(8);
  if (!ring) GTEST_SKIP() << "no io_uring on this kernel";
  Pair p;
  ::close(p.fd[1]);
  p.fd[1] = -1;
  char buf[8];
  ring->recv(p.fd[0], buf, sizeof buf, 1);
  ring->send(p.fd[0], "late", 4, 0, 2);
  std::map<uint64_t, int> results;
  ASSERT_TRUE(ring->run([&](uint64_t tag, int result) { results[tag] = result; }));
  // With the peer gone, the receive reports end of stream as 0 and the send reports -EPIPE. A
  // SIGPIPE would by default end the whole test program.
  EXPECT_EQ(results, (std::map<uint64_t, int>{{1, 0}, {2, -EPIPE}}));
}

TEST(IoRing, CloseEntryClosesTheFile) {
  auto ring = IoRing::create(8);
  if (!ring) GTEST_SKIP() << "no io_uring on this kernel";
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ring->close(fd, 3);
  std::map<uint64_t, int> results;
  ASSERT_TRUE(ring->run([&](uint64_t tag, int result) { results[tag] = result; }));
  EXPECT_EQ(results, (std::map<uint64_t, int>{{3, 0}}));
  // The 0 result only says the close was reported as done. fcntl failing with EBADF shows that the
  // descriptor is really gone.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace pb::http
