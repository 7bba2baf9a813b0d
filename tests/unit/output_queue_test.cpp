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
  EXPECT_FALSE(q.hasFilesToClose());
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
  EXPECT_EQ(q.takeFilesToClose(), std::vector<int>{fd});
  EXPECT_FALSE(q.fileAfter(1));
  EXPECT_EQ(take(q, 100), "456 tail");
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
  ::close(fd);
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
  EXPECT_FALSE(q.hasFilesToClose());
  q.cutBack(empty);
  EXPECT_EQ(q.takeFilesToClose(), std::vector<int>{pipeFds[0]});
  ::close(pipeFds[0]);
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

namespace pb::http {
namespace {

TEST(OutputQueue, ReleasedWhenEmptyAndUsableAgain) {
  OutputQueue q;
  EXPECT_FALSE(q.holdsStorage());
  q.append("an answer");
  EXPECT_EQ(take(q, 100), "an answer");
  // The room of the answer is kept for the next one until the queue is released.
  EXPECT_TRUE(q.holdsStorage());
  q.release();
  EXPECT_FALSE(q.holdsStorage());
  q.append("the next ");
  q.appendBuffer(std::string(5000, 'n'));
  EXPECT_EQ(take(q, 100000), "the next " + std::string(5000, 'n'));
  q.release();
  EXPECT_FALSE(q.holdsStorage());
}

TEST(OutputQueue, ReleaseKeepsWhatWaits) {
  {
    SCOPED_TRACE("unsent bytes");
    OutputQueue q;
    q.append("0123456789");
    EXPECT_EQ(take(q, 4), "0123");
    q.release();
    EXPECT_TRUE(q.holdsStorage());
    EXPECT_EQ(take(q, 100), "456789");
  }
  {
    SCOPED_TRACE("a file sent but not yet closed");
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    OutputQueue q;
    q.appendFile(pipeFds[0], 0, 3);
    q.closeFile(pipeFds[0]);
    q.fileSent(3);
    EXPECT_TRUE(q.empty());
    q.release();
    EXPECT_EQ(q.takeFilesToClose(), std::vector<int>{pipeFds[0]});
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    q.release();
    EXPECT_FALSE(q.holdsStorage());
  }
}

// Segments taken from the front while others are added at the back, many more
// than ever wait at once, some of them copied from a file in parts.
TEST(OutputQueue, LongRunsOfSegmentsLeaveInOrder) {
  testing::TempDir dir;
  testing::writeFile(dir / "f", "abcdefghij");
  const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  OutputQueue q;
  std::string want;
  std::string got;
  for (int i = 0; i < 200; ++i) {
    const std::string sealed(4096, static_cast<char>('A' + i % 26));
    q.appendBuffer(std::string(sealed));
    want += sealed;
    if (i % 10 == 0) {
      q.appendFile(fd, 2, 6);
      want += "cdefgh";
    }
    q.append(std::to_string(i));
    want += std::to_string(i);
    // Take a little less than was added, so that segments pile up slowly.
    for (size_t most = 4000; most > 0;) {
      OutputQueue::FileRange range;
      if (q.frontFile(&range)) {
        // Copied in two parts: the first is put before the rest of the range.
        ASSERT_TRUE(q.copyFrontFile(static_cast<size_t>(range.count) / 2 + 1));
        continue;
      }
      const std::string piece = take(q, most);
      if (piece.empty()) break;
      got += piece;
      most -= piece.size();
    }
    ASSERT_EQ(got, want.substr(0, got.size())) << i;
  }
  while (!q.empty()) {
    OutputQueue::FileRange range;
    if (q.frontFile(&range)) {
      ASSERT_TRUE(q.copyFrontFile(65536));
      continue;
    }
    got += take(q, 100000);
  }
  EXPECT_EQ(got, want);
  ::close(fd);
}

}  // namespace
}  // namespace pb::http

namespace pb::http {
namespace {

// One buffer in several queues: each sends it from the buffer itself, at its
// own pace, holds it until its bytes have gone, and takes it back whole.
TEST(OutputQueue, SharedBuffersAreHeldUncopiedUntilTheyHaveGone) {
  auto event = std::make_shared<const std::string>(std::string(100000, 's'));
  std::weak_ptr<const std::string> watch = event;
  OutputQueue fast, slow, cut;
  for (OutputQueue* q : {&fast, &slow, &cut}) {
    q->append("id: 1\n");
    q->appendShared(event);
    q->append("\n\n");
    EXPECT_EQ(q->size(), 6u + 100000 + 2);
  }
  event.reset();
  iovec pieces[4];
  ASSERT_EQ(slow.gather(pieces, 4), 3);
  EXPECT_EQ(pieces[1].iov_base, watch.lock()->data()) << "sent from the shared buffer, not a copy";
  EXPECT_EQ(take(fast, 200000), "id: 1\n" + std::string(100000, 's') + "\n\n");
  EXPECT_EQ(take(slow, 50006), "id: 1\n" + std::string(50000, 's'));
  EXPECT_FALSE(watch.expired()) << "still waiting in two queues";
  // A mark taken after the buffer, then more taken back: the buffer stays whole.
  const OutputQueue::Mark m = cut.mark();
  cut.append("dropped");
  cut.cutBack(m);
  EXPECT_EQ(cut.size(), 6u + 100000 + 2);
  cut.cutBack(OutputQueue::Mark{0, 0});
  EXPECT_TRUE(cut.empty());
  EXPECT_EQ(cut.size(), 0u);
  EXPECT_EQ(take(slow, 200000), std::string(50000, 's') + "\n\n");
  EXPECT_TRUE(watch.expired()) << "every queue has let it go";
}

}  // namespace
}  // namespace pb::http
