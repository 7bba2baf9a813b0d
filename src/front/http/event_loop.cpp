#include "front/http/event_loop.h"

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <semaphore>
#include <thread>

#include "front/http/protocol.h"
#include "front/http/read_moment.h"
#include "front/http/socket_calls.h"

namespace pb::http {
namespace {

constexpr int kEventsPerWait = 64;

int64_t monotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// What a stream's wake function holds: the connection, known only to the loop
// thread and cleared when the connection ends, and whether a wake is on its way.
struct EventLoop::WakeToken {
  std::atomic<bool> posted{false};
  Connection* conn = nullptr;
};

// Where a connection is in its life. Each step only goes forward; closeConnection()
// is the one way to an end, and the end of a round the one place that frees.
enum class Life {
  Serving,    // reading requests and sending answers
  Lingering,  // the write side is shut; what the client still sends is dropped until lingerUntil
  Ended,      // the socket is closed: freed at the end of the round
  // The socket is closed, but the cap's request to close it is on its way to
  // the loop: freed once that request has been taken.
  EndedAwaitingRequest,
};

struct EventLoop::Connection final : CapOwner {
  Connection(EventLoop* loop, int fd, const Handler& handler, std::string remoteAddr, uint16_t localPort)
      : loop(loop), fd(fd), protocol(handler, std::move(remoteAddr), localPort) {
    entry.owner = this;
  }
  void closeForRoom() override { loop->postClose(this); }
  EventLoop* loop;
  int fd;
  ServerProtocol protocol;
  CapEntry entry;
  CapReport told;  // what the cap was last told
  Life life = Life::Serving;
  bool ended() const { return life == Life::Ended || life == Life::EndedAwaitingRequest; }
  bool readable = false;  // input may be waiting: read until the socket is empty
  bool writable = false;  // the socket has room: write until it is full
  bool hungUp = false;    // the peer's end was seen; no further edge will come
  bool queued = false;    // in this round's list
  size_t room = 0;        // of the receive asked for in this round
  size_t sending = 0;     // bytes of the send asked for in this round
  int64_t lingerUntil = 0;
  std::list<Connection*>::iterator lingerAt;  // its place in lingering_ while Lingering
  std::shared_ptr<WakeToken> wake;
};

EventLoop::EventLoop(std::shared_ptr<const Handler> handler, IoMode io, SharedCap& cap)
    : handler_(std::move(handler)), io_(io), cap_(cap) {}

Status EventLoop::start() {
  if (Status opened = readiness_.open(); !opened) return opened;
  // The ring is made on the loop's own thread, which alone may use it, and
  // before serving starts, so the process's descriptors stay the same from then on.
  std::binary_semaphore made{0};
  std::thread([this, &made] {
    if (io_ == IoMode::Ring) submitter_ = makeRingSubmitter();
    if (submitter_) {
      ioName_ = "ring";
    } else {
      submitter_ = makePlainSubmitter();
    }
    made.release();
    run();
  }).detach();
  made.acquire();
  return Ok{};
}

Status EventLoop::adopt(int fd, std::string remoteAddr, uint16_t localPort) {
  auto* c = new Connection(this, fd, *handler_, std::move(remoteAddr), localPort);
  // Counted before the loop can see it, so that every report finds it counted.
  cap_.join(c->entry);
  if (Status added = readiness_.add(fd, c); !added) {
    cap_.leave(c->entry);
    closeDescriptor(fd);
    delete c;
    return added;
  }
  return Ok{};
}

void EventLoop::run() {
  Readiness::Event events[kEventsPerWait];
  for (;;) {
    int timeout = -1;
    if (!runnable_.empty()) {
      timeout = 0;
    } else if (!lingering_.empty()) {
      timeout = static_cast<int>(std::max<int64_t>(0, lingering_.front()->lingerUntil - monotonicMillis()));
    }
    const int n = readiness_.wait(events, kEventsPerWait, timeout);
    round_.clear();
    for (Connection* c : runnable_) enqueue(c);
    runnable_.clear();
    for (int i = 0; i < n; ++i) {
      if (events[i].tag == nullptr) {
        takeWakes();
        continue;
      }
      auto* c = static_cast<Connection*>(events[i].tag);
      if (c->ended()) continue;
      c->readable = c->readable || events[i].readable;
      c->writable = c->writable || events[i].writable;
      // The peer's FIN can come in the same edge as its last bytes; no later edge will follow.
      c->hungUp = c->hungUp || events[i].hungUp;
      enqueue(c);
    }
    serveRound();
    for (Connection* c : round_) c->queued = false;
    expireLingers();
    for (Connection* c : ended_) {
      if (c->life == Life::Ended) delete c;
    }
    ended_.clear();
    if (submitter_->failed()) {
      submitter_ = makePlainSubmitter();
      ioName_ = "plain";
    }
  }
}

void EventLoop::enqueue(Connection* c) {
  if (c->queued || c->ended()) return;
  c->queued = true;
  round_.push_back(c);
}

void EventLoop::takeWakes() {
  std::vector<std::shared_ptr<WakeToken>> woken;
  std::vector<Connection*> named;
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    woken.swap(woken_);
    named.swap(named_);
  }
  for (Connection* c : named) closeNamed(c);
  for (const auto& token : woken) {
    // Cleared before the pull, so that a wake from now on posts again.
    token->posted.store(false);
    if (Connection* c = token->conn) {
      c->protocol.streamWoken();
      enqueue(c);
    }
  }
}

void EventLoop::postClose(Connection* c) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    first = woken_.empty() && named_.empty();
    named_.push_back(c);
  }
  if (first) readiness_.wake();
}

void EventLoop::closeNamed(Connection* c) {
  if (c->ended()) {
    // It ended by itself before the request came, which was all it waited for.
    if (c->life == Life::EndedAwaitingRequest) {
      c->life = Life::Ended;
      ended_.push_back(c);
    }
    return;
  }
  if (cap_.answerClose(c->entry, c->told, capReport(c->protocol, c->life == Life::Lingering))) {
    closeConnection(c);
    // The request it would have waited for is this one.
    c->life = Life::Ended;
  }
}

void EventLoop::report(Connection* c) {
  cap_.report(c->entry, c->told, capReport(c->protocol, c->life == Life::Lingering));
}

void EventLoop::attachStream(Connection* c) {
  c->wake = std::make_shared<WakeToken>();
  c->wake->conn = c;
  c->protocol.attachStream([token = c->wake, loop = this] {
    if (token->posted.exchange(true)) return;
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(loop->wakeMutex_);
      first = loop->woken_.empty();
      loop->woken_.push_back(token);
    }
    if (first) loop->readiness_.wake();
  });
}

void EventLoop::serveRound() {
  receiveAll();
  for (Connection* c : round_) {
    if (c->life != Life::Serving) continue;
    c->protocol.advance();
    if (c->protocol.streamAwaitsAttach()) {
      attachStream(c);
      c->protocol.advance();
    }
  }
  sendAll();
  for (Connection* c : round_) settle(c);
}

void EventLoop::receiveAll() {
  for (size_t i = 0; i < round_.size(); ++i) {
    Connection* c = round_[i];
    c->room = 0;
    if (c->ended() || !c->readable) continue;
    if (c->life == Life::Lingering) {
      dropInput(c);
      continue;
    }
    char* at = c->protocol.inputSpace(&c->room);
    if (!at) continue;
    submitter_->receive(c->fd, at, c->room, i);
  }
  const auto& received = submitter_->complete();
  noteRequestsRead();
  for (const auto& [tag, result] : received) {
    Connection* c = round_[tag];
    if (result > 0) {
      c->protocol.received(static_cast<size_t>(result));
      // A short read emptied the socket: the next bytes come with a new edge,
      // unless the peer has hung up, when only reading on finds the end.
      if (static_cast<size_t>(result) < c->room && !c->hungUp) c->readable = false;
    } else if (result == -EAGAIN || result == -EWOULDBLOCK) {
      c->readable = false;
    } else if (result != -EINTR) {
      c->readable = false;
      c->protocol.inputEnded();
    }
  }
}

void EventLoop::sendAll() {
  for (size_t i = 0; i < round_.size(); ++i) {
    Connection* c = round_[i];
    c->sending = 0;
    if (c->life != Life::Serving) continue;
    OutputQueue& out = c->protocol.output();
    // Files the answers no longer need are closed with the round's sends; those
    // freed by this round's sends wait for the next round (settle).
    for (int fd : out.takeFilesToClose()) submitter_->closeFile(fd);
    if (!c->writable) continue;
    iovec pieces[kPiecesPerSend];
    const int count = out.gather(pieces, kPiecesPerSend);
    if (count == 0) continue;
    for (int k = 0; k < count; ++k) c->sending += pieces[k].iov_len;
    // A head whose file follows waits to share the file's first packets.
    submitter_->send(c->fd, pieces, count, out.fileAfter(count), i);
  }
  for (const auto& [tag, result] : submitter_->complete()) {
    Connection* c = round_[tag];
    if (result >= 0) {
      c->protocol.output().consume(static_cast<size_t>(result));
      if (static_cast<size_t>(result) < c->sending) c->writable = false;
    } else if (result == -EAGAIN || result == -EWOULDBLOCK) {
      c->writable = false;
    } else if (result != -EINTR) {
      c->protocol.outputFailed();
      closeConnection(c);
    }
  }
  for (Connection* c : round_) {
    if (c->life == Life::Serving && c->writable && !c->protocol.output().empty()) sendDirectly(c);
  }
}

void EventLoop::sendDirectly(Connection* c) {
  OutputQueue& out = c->protocol.output();
  while (!out.empty()) {
    iovec pieces[kPiecesPerSend];
    OutputQueue::FileRange range;
    long n;
    if (int count = out.gather(pieces, kPiecesPerSend); count > 0) {
      n = sendPieces(c->fd, pieces, count, out.fileAfter(count));
      if (n >= 0) out.consume(static_cast<size_t>(n));
    } else if (out.frontFile(&range)) {
      int64_t offset = range.offset;
      n = sendFileSome(c->fd, range.fd, &offset, range.count);
      if (sendFileUnsupported(n)) {
        if (out.copyFrontFile(OutputQueue::kFileCopyStep)) continue;
        n = -EIO;
      } else if (n == 0) {
        // The file ended early: the answer's framing is lost.
        n = -EIO;
      }
      if (n > 0) out.fileSent(n);
    } else {
      break;
    }
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
      c->writable = false;
      break;
    }
    if (n < 0) {
      c->protocol.outputFailed();
      closeConnection(c);
      return;
    }
  }
}

void EventLoop::settle(Connection* c) {
  if (c->life != Life::Serving) return;
  ServerProtocol& p = c->protocol;
  if (p.end() != ConnectionEnd::Open && p.output().empty()) return end(c);
  if ((c->readable && p.wantsInput()) || p.hasWork() || (c->writable && !p.output().empty()) ||
      p.output().hasFilesToClose()) {
    runnable_.push_back(c);
  } else {
    // Nothing happens here until the socket's next edge: an idle connection holds no buffers.
    p.releaseStorage();
  }
  report(c);
}

void EventLoop::end(Connection* c) {
  ConnectionEnd how = c->protocol.end();
  if (how == ConnectionEnd::LingerIfUnread)
    how = hasUnreadBytes(c->fd) ? ConnectionEnd::Linger : ConnectionEnd::Close;
  if (how != ConnectionEnd::Linger) return closeConnection(c);
  shutdownWrite(c->fd);
  c->life = Life::Lingering;
  c->lingerUntil = monotonicMillis() + kLingerMillis;
  c->lingerAt = lingering_.insert(lingering_.end(), c);
  report(c);
  // Bytes already waiting came with an edge that has passed.
  dropInput(c);
}

void EventLoop::dropInput(Connection* c) {
  // Read and drop what the client still sends, until it ends or the time is up.
  char sink[kLingerReadBytes];
  long n;
  while ((n = receiveSome(c->fd, sink, sizeof sink)) > 0) {
  }
  c->readable = false;
  if (n != -EAGAIN && n != -EWOULDBLOCK) closeConnection(c);
}

void EventLoop::closeConnection(Connection* c) {
  if (c->ended()) return;
  if (c->life == Life::Lingering) lingering_.erase(c->lingerAt);
  if (c->wake) c->wake->conn = nullptr;
  c->protocol.outputFailed();
  closeDescriptor(c->fd);
  c->life = cap_.leave(c->entry) ? Life::EndedAwaitingRequest : Life::Ended;
  // Files the queue still holds are closed when the connection is freed.
  ended_.push_back(c);
}

void EventLoop::expireLingers() {
  const int64_t now = monotonicMillis();
  while (!lingering_.empty() && lingering_.front()->lingerUntil <= now) closeConnection(lingering_.front());
}

}  // namespace pb::http
