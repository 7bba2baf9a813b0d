#include "front/http/output_queue.h"

#include <algorithm>

#include "front/http/thread_spares.h"

namespace pb::http {
namespace {

// Small pieces join the bytes before them, so that an answer leaves in one piece;
// a piece this large or more is kept apart rather than copied again.
constexpr size_t kJoinedBytes = 65536;

// Gone segments at the front are dropped from the storage once they are this
// many and at least as many as those still waiting.
constexpr size_t kGoneSegmentsKept = 16;

// Released storage kept for the thread's next answers when it is no larger than
// an ordinary answer needs.
constexpr size_t kSpareSegmentsAtMost = 16;
constexpr size_t kSpareBytesAtMost = 4096;
using SpareBytes = ThreadSpares<std::string>;

}  // namespace

OutputQueue::Segment& OutputQueue::Segments::emplace_back() {
  if (items_.capacity() == 0) {
    items_ = ThreadSpares<std::vector<Segment>>::take();
    if (items_.capacity() == 0) items_.reserve(kFirstSegments);
  }
  return items_.emplace_back();
}

void OutputQueue::Segments::push_front(Segment&& s) {
  if (head_ > 0) {
    items_[--head_] = std::move(s);
  } else {
    items_.insert(items_.begin(), std::move(s));
  }
}

void OutputQueue::Segments::pop_front() {
  // Swapped out rather than assigned, so that the bytes' storage goes now.
  std::string().swap(items_[head_].bytes);
  items_[head_].shared.reset();
  ++head_;
  dropGone();
}

void OutputQueue::Segments::pop_back() {
  items_.pop_back();
  dropGone();
}

void OutputQueue::Segments::dropGone() {
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  } else if (head_ >= kGoneSegmentsKept && head_ >= items_.size() - head_) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void OutputQueue::Segments::release() {
  if (!empty()) return;
  items_.clear();
  head_ = 0;
  if (items_.capacity() <= kSpareSegmentsAtMost) {
    ThreadSpares<std::vector<Segment>>::give(std::move(items_));
  }
  std::vector<Segment>().swap(items_);
}

OutputQueue::~OutputQueue() {
  for (int fd : waitingCloses_) closeNativeFile(fd);
  for (int fd : closable_) closeNativeFile(fd);
}

void OutputQueue::append(std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  if (!segments_.empty()) {
    Segment& last = segments_.back();
    if (last.file < 0 && !last.sealed && last.bytes.size() - last.sent < kJoinedBytes) {
      // What has gone is dropped first, so that a segment that never quite empties (a slow
      // reader of a stream) does not grow without end.
      if (last.sent > 0) {
        last.bytes.erase(0, last.sent);
        last.sent = 0;
      }
      last.bytes.append(bytes);
      return;
    }
  }
  Segment& s = segments_.emplace_back();
  if (spare_.capacity() <= std::string().capacity()) spare_ = SpareBytes::take();
  s.bytes.swap(spare_);
  s.bytes.assign(bytes);
}

void OutputQueue::appendBuffer(std::string&& bytes) {
  if (bytes.empty()) return;
  if (bytes.size() < 4096) {
    append(bytes);
    return;
  }
  size_ += bytes.size();
  Segment& s = segments_.emplace_back();
  s.bytes = std::move(bytes);
  s.sealed = true;
}

void OutputQueue::appendShared(std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->empty()) return;
  size_ += bytes->size();
  Segment& s = segments_.emplace_back();
  s.shared = std::move(bytes);
  s.sealed = true;
}

void OutputQueue::appendFile(int fd, int64_t offset, int64_t count) {
  if (count <= 0) return;
  size_ += static_cast<uint64_t>(count);
  Segment& s = segments_.emplace_back();
  s.file = fd;
  s.offset = offset;
  s.count = count;
}

bool OutputQueue::holdsRangeOf(int fd) const {
  return std::any_of(segments_.begin(), segments_.end(), [fd](const Segment& s) { return s.file == fd; });
}

void OutputQueue::closeFile(int fd) {
  if (fd < 0) return;
  if (holdsRangeOf(fd)) {
    waitingCloses_.push_back(fd);
  } else {
    closable_.push_back(fd);
  }
}

void OutputQueue::releaseCloses() {
  if (waitingCloses_.empty()) return;
  std::erase_if(waitingCloses_, [this](int fd) {
    if (holdsRangeOf(fd)) return false;
    closable_.push_back(fd);
    return true;
  });
}

void OutputQueue::release() {
  if (!empty() || !closable_.empty() || !waitingCloses_.empty()) return;
  segments_.release();
  if (spare_.capacity() > std::string().capacity() && spare_.capacity() <= kSpareBytesAtMost) {
    SpareBytes::give(std::move(spare_));
  }
  std::string().swap(spare_);
  std::vector<int>().swap(closable_);
  std::vector<int>().swap(waitingCloses_);
}

bool OutputQueue::holdsStorage() const {
  return segments_.holdsStorage() || spare_.capacity() > std::string().capacity() ||
         closable_.capacity() > 0 || waitingCloses_.capacity() > 0;
}

size_t OutputQueue::heldBytes() const {
  size_t n = 0;
  for (const Segment& s : segments_) n += s.data().size();
  return n;
}

OutputQueue::Mark OutputQueue::mark() const {
  Mark m{segments_.size(), 0};
  // Counted from what is unsent: the bytes already sent may be dropped meanwhile.
  if (!segments_.empty()) m.lastBytes = segments_.back().data().size() - segments_.back().sent;
  return m;
}

void OutputQueue::cutBack(Mark m) {
  while (segments_.size() > m.segments) {
    Segment& s = segments_.back();
    size_ -= s.file >= 0 ? static_cast<uint64_t>(s.count) : s.data().size() - s.sent;
    segments_.pop_back();
  }
  if (m.segments > 0 && !segments_.empty()) {
    Segment& s = segments_.back();
    const size_t keep = s.sent + m.lastBytes;
    if (s.file < 0 && !s.shared && s.bytes.size() > keep) {
      size_ -= s.bytes.size() - keep;
      s.bytes.resize(keep);
    }
  }
  releaseCloses();
}

void OutputQueue::popFront() {
  Segment& s = segments_.front();
  // The room of a small answer is kept for the next one until the queue is
  // released, so that answers to pipelined requests do not allocate each.
  if (s.file < 0 && !s.sealed && s.bytes.capacity() <= kJoinedBytes) {
    s.bytes.clear();
    spare_.swap(s.bytes);
  }
  segments_.pop_front();
  releaseCloses();
}

void OutputQueue::consume(size_t n) {
  size_ -= n;
  while (n > 0 && !segments_.empty() && segments_.front().file < 0) {
    Segment& s = segments_.front();
    const size_t left = s.data().size() - s.sent;
    if (n < left) {
      s.sent += n;
      return;
    }
    n -= left;
    popFront();
  }
}

bool OutputQueue::frontFile(FileRange* range) const {
  if (segments_.empty() || segments_.front().file < 0) return false;
  const Segment& s = segments_.front();
  *range = {s.file, s.offset, s.count};
  return true;
}

void OutputQueue::fileSent(int64_t n) {
  Segment& s = segments_.front();
  size_ -= static_cast<uint64_t>(n);
  s.offset += n;
  s.count -= n;
  if (s.count == 0) popFront();
}

bool OutputQueue::copyFrontFile(size_t most) {
  Segment& s = segments_.front();
  std::string copy(static_cast<size_t>(std::min<int64_t>(s.count, static_cast<int64_t>(most))), '\0');
  const size_t got = readFullyAt(s.file, s.offset, copy.data(), copy.size());
  if (got < copy.size()) return false;
  s.offset += static_cast<int64_t>(got);
  s.count -= static_cast<int64_t>(got);
  Segment bytes;
  bytes.bytes = std::move(copy);
  bytes.sealed = true;
  if (s.count == 0) {
    segments_.front() = std::move(bytes);
    releaseCloses();
  } else {
    segments_.push_front(std::move(bytes));
  }
  return true;
}

}  // namespace pb::http
