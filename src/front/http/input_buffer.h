// The bytes a connection has read but not yet used: the head of the request
// being parsed, body bytes, and any pipelined requests after them. Storage is
// taken when bytes are about to arrive and can be given back while none wait,
// so that an idle connection holds none.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "front/http/thread_spares.h"

namespace pb::http {

class InputBuffer {
 public:
  static constexpr size_t kInitialCapacity = 4096;
  // Released storage of the first size, kept for the thread's next requests.
  using SpareBlocks = ThreadSpares<std::unique_ptr<char[]>>;

  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Room for more bytes at the end, at least one: when the end is reached the
  // unread bytes move to the front, or the buffer doubles if they fill it.
  char* space(size_t* room) {
    if (end_ == cap_) {
      if (begin_ > 0) {
        std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      } else {
        resize(cap_ == 0 ? kInitialCapacity : cap_ * 2);
      }
    }
    *room = cap_ - end_;
    return data_.get() + end_;
  }
  void commit(size_t n) { end_ += n; }

  // Gives back the memory of a buffer grown for a large head once it is mostly empty.
  void shrink() {
    if (cap_ > 16 * kInitialCapacity && end_ - begin_ <= kInitialCapacity) resize(kInitialCapacity);
  }

  // Gives back all the storage if no unread byte is held; space() takes it again.
  void release() {
    if (begin_ != end_) return;
    letGo(std::move(data_), cap_);
    cap_ = 0;
    begin_ = end_ = 0;
  }
  // Bytes of storage held.
  size_t capacity() const { return cap_; }

 private:
  void resize(size_t cap) {
    std::unique_ptr<char[]> d = cap == kInitialCapacity ? SpareBlocks::take() : nullptr;
    if (!d) d.reset(new char[cap]);
    size_t n = end_ - begin_;
    if (n > 0) std::memcpy(d.get(), data_.get() + begin_, n);
    letGo(std::exchange(data_, std::move(d)), cap_);
    cap_ = cap;
    begin_ = 0;
    end_ = n;
  }

  // A block of the first size is kept for the thread's next request; others are freed.
  static void letGo(std::unique_ptr<char[]> block, size_t cap) {
    if (cap == kInitialCapacity) SpareBlocks::give(std::move(block));
  }

  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace pb::http
