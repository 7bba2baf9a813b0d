// What one connection has still to send, in order: bytes, buffers handed over
// whole, buffers shared with other connections, and ranges of open files, with the files to close once the
// ranges that read them have gone. The protocol appends; a driver takes from the front with whatever calls it
// has (a gathered send, sendfile, a batched submit). An empty queue can give back all its storage, so that an
// idle connection holds none.
#pragma once

#include <pagebridge/base/file.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The system's piece of a gathered send; gather() is defined with the system's types (socket_pieces.cpp).
struct iovec;

namespace pb::http {

class OutputQueue {
 public:
  OutputQueue() = default;
  ~OutputQueue();  // closes every file it still holds
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Copies `bytes` to the end.
  void append(std::string_view bytes);
  // Takes `bytes` whole, without copying them.
  void appendBuffer(std::string&& bytes);
  // Holds `bytes`, which other queues may share, without copying them, until
  // they have gone (or are cut back); they must not change meanwhile.
  void appendShared(std::shared_ptr<const std::string> bytes);
  // `count` bytes of the open file `fd` from `offset`; the file must stay open
  // until closeFile(fd) hands it to the queue.
  void appendFile(int fd, int64_t offset, int64_t count);
  // The file is closed once no range of it waits here any more.
  void closeFile(int fd);

  bool empty() const { return segments_.empty(); }
  // Bytes waiting, file ranges included.
  uint64_t size() const { return size_; }
  // Memory the queued bytes take, sent bytes not yet dropped included.
  size_t heldBytes() const;

  // A point to cut back to: everything appended after it can be taken back.
  struct Mark {
    size_t segments;
    size_t lastBytes;  // unsent bytes of the last segment
  };
  Mark mark() const;
  void cutBack(Mark m);

  // For drivers. Calls put(data, size) for up to `max` pieces of the bytes at
  // the front (none when a file range is first); returns how many.
  template <class Put>
  int forEachPiece(int max, Put put) const {
    int n = 0;
    for (const Segment& s : segments_) {
      if (n == max || s.file >= 0) break;
      const std::string& data = s.data();
      put(data.data() + s.sent, data.size() - s.sent);
      ++n;
    }
    return n;
  }
  // forEachPiece into the system's pieces.
  int gather(iovec* out, int max) const;
  // Whether a file range comes right after the first `pieces` pieces.
  bool fileAfter(int pieces) const {
    return static_cast<size_t>(pieces) < segments_.size() && segments_.begin()[pieces].file >= 0;
  }
  // The first `n` bytes have gone.
  void consume(size_t n);
  // The file range at the front, if one is.
  struct FileRange {
    int fd;
    int64_t offset;
    int64_t count;
  };
  bool frontFile(FileRange* range) const;
  // `n` bytes of the front file range have gone.
  void fileSent(int64_t n);
  // Bytes of a file range read into memory at a time when it cannot be spliced.
  static constexpr size_t kFileCopyStep = 65536;
  // The front file range cannot be spliced: its next bytes (at most `most`)
  // are read into memory to go as ordinary bytes. False if the file ended early.
  bool copyFrontFile(size_t most);
  // Hands over the files the queue no longer needs: the caller closes them.
  // Files still held when the queue is destroyed are closed by it.
  std::vector<int> takeFilesToClose() { return std::exchange(closable_, {}); }
  bool hasFilesToClose() const { return !closable_.empty(); }

  // Gives back the storage kept for bytes to come if nothing waits and no file
  // is left to close; appending takes storage again.
  void release();
  // Whether the queue holds storage of its own.
  bool holdsStorage() const;

 private:
  struct Segment {
    std::string bytes;
    std::shared_ptr<const std::string> shared;  // the bytes instead, when set
    size_t sent = 0;
    bool sealed = false;  // a handed-over or shared buffer: nothing is appended to it
    int file = -1;        // a file range when >= 0
    int64_t offset = 0;
    int64_t count = 0;
    const std::string& data() const { return shared ? *shared : bytes; }
  };
  // The segments in order: taken from the front, added at the back, in storage
  // that is dropped once every segment is gone.
  class Segments {
   public:
    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    const Segment* begin() const { return items_.data() + head_; }
    const Segment* end() const { return items_.data() + items_.size(); }
    Segment& front() { return items_[head_]; }
    const Segment& front() const { return items_[head_]; }
    Segment& back() { return items_.back(); }
    const Segment& back() const { return items_.back(); }
    Segment& emplace_back();
    void push_front(Segment&& s);
    void pop_front();
    void pop_back();
    void release();
    bool holdsStorage() const { return items_.capacity() > 0; }

   private:
    // An answer is a head and a body, often a file to follow: room for them at once.
    static constexpr size_t kFirstSegments = 4;
    void dropGone();
    std::vector<Segment> items_;
    size_t head_ = 0;  // items before it have gone
  };

  bool holdsRangeOf(int fd) const;
  void popFront();
  void releaseCloses();

  Segments segments_;
  // Files handed over while a range of them still waits, closed once it is gone.
  std::vector<int> waitingCloses_;
  std::vector<int> closable_;
  std::string spare_;  // storage of the last small bytes segment sent, for the next one
  uint64_t size_ = 0;
};

}  // namespace pb::http
