#include "front/http/submitter.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "front/http/io_ring.h"
#include "front/http/socket_calls.h"

namespace pb::http {
namespace {

constexpr unsigned kRingEntries = 64;

class PlainSubmitter final : public Submitter {
 public:
  void receive(int fd, char* at, size_t room, uint64_t tag) override {
    results_.emplace_back(tag, receiveSome(fd, at, room));
  }
  void send(int fd, const iovec* pieces, int count, bool more, uint64_t tag) override {
    results_.emplace_back(tag, sendPieces(fd, pieces, count, more));
  }
  void closeFile(int fd) override { closeDescriptor(fd); }
  const std::vector<std::pair<uint64_t, long>>& complete() override {
    done_.swap(results_);
    results_.clear();
    return done_;
  }

 private:
  std::vector<std::pair<uint64_t, long>> results_;
  std::vector<std::pair<uint64_t, long>> done_;
};

// Closes are tagged with this; their results are not reported.
constexpr uint64_t kCloseTag = ~uint64_t{0};

// ThreadSanitizer follows descriptors through the close calls it sees. A close
// the kernel makes for the ring would leave it pairing a number, once reused,
// with the old file and reporting races that are not there.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRingCloses = false;
#else
constexpr bool kRingCloses = true;
#endif

class RingSubmitter final : public Submitter {
 public:
  explicit RingSubmitter(std::unique_ptr<IoRing> ring) : ring_(std::move(ring)), gathered_(kRingEntries) {}

  void receive(int fd, char* at, size_t room, uint64_t tag) override {
    if (!room_for()) return lost(tag);
    ring_->recv(fd, at, room, tag);
    asked_.push_back(tag);
  }
  void send(int fd, const iovec* pieces, int count, bool more, uint64_t tag) override {
    if (!room_for()) return lost(tag);
    // The ring reads the pieces when it runs: they are kept here until then.
    Gathered& g = gathered_[sends_++];
    std::copy_n(pieces, count, g.pieces);
    g.msg = {};
    g.msg.msg_iov = g.pieces;
    g.msg.msg_iovlen = static_cast<size_t>(count);
    ring_->sendMessage(fd, &g.msg, more ? MSG_MORE : 0, tag);
    asked_.push_back(tag);
  }
  void closeFile(int fd) override {
    // Once the ring has failed, files are closed by the plain call.
    if (!kRingCloses || failed_) return closeDescriptor(fd);
    if (!room_for()) return;
    ring_->close(fd, kCloseTag);
  }
  const std::vector<std::pair<uint64_t, long>>& complete() override {
    if (!failed_) runRing();
    done_.swap(results_);
    results_.clear();
    return done_;
  }
  bool failed() const override { return failed_; }

 private:
  // Room for one more entry, making the queued ones first if the ring is full.
  bool room_for() {
    if (failed_) return false;
    if (ring_->full()) runRing();
    return !failed_;
  }
  void runRing() {
    const bool ran = ring_->run([this](uint64_t tag, int result) {
      if (tag == kCloseTag) return;
      results_.emplace_back(tag, result);
      std::erase(asked_, tag);
    });
    if (!ran) {
      failed_ = true;
      // A close handed to the failed ring is left alone: closing again could
      // hit a file another thread has opened under the same number since.
      // What the unreported calls did is unknown, so those connections cannot go on.
      for (uint64_t tag : asked_) results_.emplace_back(tag, -EIO);
    }
    asked_.clear();
    sends_ = 0;
  }
  void lost(uint64_t tag) { results_.emplace_back(tag, -EIO); }

  std::unique_ptr<IoRing> ring_;
  // One per entry of the ring: sends never outnumber the entries between runs.
  struct Gathered {
    msghdr msg;
    iovec pieces[kPiecesPerSend];
  };
  std::vector<Gathered> gathered_;
  size_t sends_ = 0;
  bool failed_ = false;
  std::vector<uint64_t> asked_;
  std::vector<std::pair<uint64_t, long>> results_;
  std::vector<std::pair<uint64_t, long>> done_;
};

}  // namespace

std::unique_ptr<Submitter> makePlainSubmitter() {
  return std::make_unique<PlainSubmitter>();
}

std::unique_ptr<Submitter> makeRingSubmitter() {
  auto ring = IoRing::create(kRingEntries);
  if (!ring) return nullptr;
  return std::make_unique<RingSubmitter>(std::move(ring));
}

}  // namespace pb::http
