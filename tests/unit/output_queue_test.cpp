#include "front/http/output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/helper_process.h"

namespace pb::http {
namespace {

// Takes `most` bytes from the front (bytes only).
std::string take(OutputQueue& q, size_t most) {
  iovec pieces[8];
  std::string got;
  const int n = q.gather(pieces, 8);
  for (int i = 0; i < n && got.size() < most; ++i) {
    got.append(static_cast<const char*>(pieces[i].iov_base), std::min(pieces[i].iov_len, most - got.size()));
  }
  q.consume(got.size());
  return got;
}

TEST(OutputQueue, BytesBuffersAndFileRangesLeaveInOrder) {
  testing::TempDir dir;
  testing::writeFile(dir / "f", "0123456789");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OutputQueue q;
  q.append("head ");
  q.appendBuffer(std::string(5000, 'B'));
  q.append(" mid ");
  q.appendFile(fd, 2, 5);
  q.closeFile(fd);
  q.append(" tail");
  EXPECT_EQ(q.size(), 5u + 5000 + 5 + 5 + 5);
  // A driver sending the bytes before the file may let them wait for the file's first packet.
  EXPECT_FALSE(q.fileAfter(1));
  EXPECT_TRUE(q.fileAfter(3));
  // The file stays open while a range of it waits.
  EXPECT_TRUE(q.filesToClose().empty());
  EXPECT_EQ(take(q, 3), "hea");
  EXPECT_EQ(take(q, 100000), "d " + std::string(5000, 'B') + " mid ");
  OutputQueue::FileRange range;
  ASSERT_TRUE(q.frontFile(&range));
  EXPECT_EQ(range.fd, fd);
  EXPECT_EQ(range.offset, 2);
  EXPECT_EQ(range.count, 5);
  q.fileSent(2);
  // sendfile cannot read it: the rest comes through memory.
  ASSERT_TRUE(q.copyFrontFile(65536));
  EXPECT_EQ(q.filesToClose(), std::vector<int>{fd});
  EXPECT_FALSE(q.fileAfter(1));
  EXPECT_EQ(take(q, 100), "456 tail");
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
  ::close(fd);
  q.filesToClose().clear();
}

TEST(OutputQueue, CutBackDropsWhatCameAfterTheMark) {
  OutputQueue q;
  q.append("kept");
  const OutputQueue::Mark m = q.mark();
  q.append(" dropped");
  q.appendBuffer(std::string(10000, 'x'));
  q.cutBack(m);
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(take(q, 100), "kept");
  // A file handed over is closed even when its range was taken back.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const OutputQueue::Mark empty = q.mark();
  q.appendFile(pipeFds[0], 0, 10);
  q.closeFile(pipeFds[0]);
  EXPECT_TRUE(q.filesToClose().empty());
  q.cutBack(empty);
  EXPECT_EQ(q.filesToClose(), std::vector<int>{pipeFds[0]});
  for (int fd : q.filesToClose()) ::close(fd);
  q.filesToClose().clear();
  ::close(pipeFds[1]);
}

}  // namespace
}  // namespace pb::http

namespace pb::http {
namespace {

// A reader that always lags a little: the queue holds what is unsent, not all
// that was ever appended.
TEST(OutputQueue, SentBytesDoNotPileUpBehindALaggingReader) {
  OutputQueue q;
  iovec piece;
  for (int i = 0; i < 10000; ++i) {
    const OutputQueue::Mark m = q.mark();
    q.append(std::string(100, 'e'));
    if (i % 100 == 99) {
      // Taken back: an answer that failed, after earlier bytes went.
      q.append("dropped");
      q.cutBack(m);
      q.append(std::string(100, 'e'));
    }
    ASSERT_EQ(q.gather(&piece, 1), 1);
    q.consume(piece.iov_len - 50);
    ASSERT_EQ(q.size(), 50u);
    ASSERT_LE(q.heldBytes(), 1000u) << i;
  }
  ASSERT_EQ(q.gather(&piece, 1), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(piece.iov_base), piece.iov_len), std::string(50, 'e'));
}

}  // namespace
}  // namespace pb::http
