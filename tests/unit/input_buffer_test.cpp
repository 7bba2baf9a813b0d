#include "front/http/input_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pb::http {
namespace {

// Copies `bytes` in through space() and commit(), as a receive would.
void fill(InputBuffer& in, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t room = 0;
    char* at = in.space(&room);
    ASSERT_GT(room, 0u);
    const size_t n = std::min(room, bytes.size());
    std::memcpy(at, bytes.data(), n);
    in.commit(n);
    bytes.remove_prefix(n);
  }
}

TEST(InputBuffer, TakesStorageOnlyWhenBytesAreDue) {
  InputBuffer in;
  EXPECT_EQ(in.capacity(), 0u);
  EXPECT_TRUE(in.view().empty());
  size_t room = 0;
  ASSERT_NE(in.space(&room), nullptr);
  EXPECT_EQ(room, InputBuffer::kInitialCapacity);
  EXPECT_EQ(in.capacity(), InputBuffer::kInitialCapacity);
}

TEST(InputBuffer, ReleasedWhenEmptyAndUsableAgain) {
  InputBuffer in;
  fill(in, "GET / HTTP/1.1\r\n\r\n");
  in.consume(in.view().size());
  in.release();
  EXPECT_EQ(in.capacity(), 0u);
  EXPECT_TRUE(in.view().empty());
  // A second release of nothing is harmless.
  in.release();
  EXPECT_EQ(in.capacity(), 0u);
  fill(in, "next request");
  EXPECT_EQ(in.view(), "next request");
  EXPECT_EQ(in.capacity(), InputBuffer::kInitialCapacity);
}

// Blocks given back are lent again on the same thread, and no more than
// InputBuffer::SpareBlocks::kKept of them wait there.
TEST(InputBuffer, ReleasedBlocksAreReusedAndBounded) {
  std::thread([] {
    std::vector<InputBuffer> buffers(InputBuffer::SpareBlocks::kKept + 8);
    std::vector<const char*> blocks;
    for (InputBuffer& in : buffers) {
      size_t room = 0;
      blocks.push_back(in.space(&room));
    }
    for (InputBuffer& in : buffers) in.release();
    EXPECT_EQ(InputBuffer::SpareBlocks::kept(), InputBuffer::SpareBlocks::kKept);
    size_t room = 0;
    InputBuffer again;
    const char* lent = again.space(&room);
    EXPECT_EQ(room, InputBuffer::kInitialCapacity);
    EXPECT_NE(std::find(blocks.begin(), blocks.end(), lent), blocks.end()) << "a new block, not a kept one";
    EXPECT_EQ(InputBuffer::SpareBlocks::kept(), InputBuffer::SpareBlocks::kKept - 1);
    // A grown buffer's storage is not the first size: it goes back to the allocator.
    InputBuffer grown;
    fill(grown, std::string(InputBuffer::kInitialCapacity + 1, 'g'));
    grown.consume(grown.view().size());
    grown.release();
    EXPECT_EQ(InputBuffer::SpareBlocks::kept(), InputBuffer::SpareBlocks::kKept - 1);
  }).join();
}

TEST(InputBuffer, ReleaseKeepsUnreadBytes) {
  InputBuffer in;
  fill(in, "GET /a HTTP/1.1\r\nHo");
  in.consume(4);
  in.release();
  EXPECT_EQ(in.capacity(), InputBuffer::kInitialCapacity);
  EXPECT_EQ(in.view(), "/a HTTP/1.1\r\nHo");
  fill(in, "st: x\r\n\r\n");
  EXPECT_EQ(in.view(), "/a HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST(InputBuffer, UnreadBytesMoveToTheFrontOrTheBufferGrows) {
  InputBuffer in;
  // Full, with nothing read: the buffer doubles and keeps the bytes.
  const std::string first(InputBuffer::kInitialCapacity, 'a');
  fill(in, first + "b");
  EXPECT_EQ(in.capacity(), 2 * InputBuffer::kInitialCapacity);
  EXPECT_EQ(in.view(), first + "b");
  // Full again with most bytes read: the rest moves to the front instead.
  in.consume(first.size());
  fill(in, std::string(InputBuffer::kInitialCapacity - 1, 'c') + "d");
  EXPECT_EQ(in.capacity(), 2 * InputBuffer::kInitialCapacity);
  EXPECT_EQ(in.view(), "b" + std::string(InputBuffer::kInitialCapacity - 1, 'c') + "d");
}

}  // namespace
}  // namespace pb::http
