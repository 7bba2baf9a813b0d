#include "front/http/asio_loop.h"

#include <pagebridge/base/file.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <span>
#include <system_error>
#include <thread>

#include "front/http/protocol.h"

namespace pb::http {
namespace {

// Pieces of the output gathered into one send.
constexpr int kPiecesPerSend = 16;

bool wouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// What a stream's wake function holds: the connection while it is open, and
// whether a wake is already on its way to the loop.
struct WakeToken {
  std::atomic<bool> posted{false};
  std::weak_ptr<AsioLoop::Connection> conn;
};

}  // namespace

struct AsioLoop::Connection final : CapOwner, std::enable_shared_from_this<Connection> {
  Connection(AsioLoop* loop, asio::ip::tcp::socket s, const Handler& handler, std::string remoteAddr,
             uint16_t localPort)
      : loop(loop),
        socket(std::move(s)),
        protocol(handler, std::move(remoteAddr), localPort),
        lingerTimer(socket.get_executor()) {
    entry.owner = this;
  }
  // The cap keeps a named connection allocated until this request is taken, so it is whole here.
  void closeForRoom() override {
    asio::post(loop->context_, [self = shared_from_this()] { self->loop->closeNamed(*self); });
  }
  AsioLoop* loop;
  asio::ip::tcp::socket socket;
  ServerProtocol protocol;
  asio::steady_timer lingerTimer;
  CapEntry entry;
  CapReport told;             // what the cap was last told
  Owned::iterator place;      // in the loop's list while open
  bool placed = false;        // `place` is set
  bool readable = true;       // input may be waiting: read until the socket is empty
  bool writable = true;       // the socket has room: write until it is full
  bool awaitingRead = false;  // a readiness wait is armed
  bool awaitingWrite = false;
  bool scheduled = false;  // a turn is posted
  bool lingering = false;
  bool closed = false;
  std::shared_ptr<WakeToken> wake;
  // Closed while the cap's request to close it was on its way: held until that is taken.
  std::shared_ptr<Connection> heldForClose;
};

AsioLoop::AsioLoop(std::shared_ptr<const Handler> handler, SharedCap& cap)
    : handler_(std::move(handler)), cap_(cap) {}

Status AsioLoop::start() {
  // A timer opens the context's readiness set now rather than with the first
  // connection, so that the process's descriptors stay the same from here on
  // and running short of them later cannot stop the loop.
  try {
    asio::steady_timer opening(context_);
  } catch (const std::system_error& e) {
    return Error{std::string("event loop: ") + e.what(), e.code().value()};
  }
  std::thread([this] {
    // Serves forever: the guard keeps run() from returning while no connection is open.
    auto guard = asio::make_work_guard(context_);
    context_.run();
  }).detach();
  return Ok{};
}

void AsioLoop::adopt(asio::ip::tcp::socket socket, std::string remoteAddr, uint16_t localPort) {
  auto c = std::make_shared<Connection>(this, std::move(socket), *handler_, std::move(remoteAddr), localPort);
  // Counted before the loop can see it, so that every report finds it counted.
  cap_.join(c->entry);
  asio::post(context_, [this, c] {
    // The cap's request to close it came first.
    if (c->closed) return;
    c->place = connections_.insert(connections_.end(), c);
    c->placed = true;
    asio::error_code ec;
    c->socket.non_blocking(true, ec);
    if (ec) return closeConnection(*c);
    serve(*c);
  });
}

void AsioLoop::serve(Connection& c) {
  if (c.closed) return;
  if (c.lingering) return dropInput(c);
  receive(c);
  if (c.closed) return;
  c.protocol.advance();
  if (c.protocol.streamAwaitsAttach()) {
    attachStream(c);
    c.protocol.advance();
  }
  send(c);
  settle(c);
}

void AsioLoop::receive(Connection& c) {
  if (!c.readable) return;
  size_t room = 0;
  char* at = c.protocol.inputSpace(&room);
  if (!at) return;
  asio::error_code ec;
  const size_t n = c.socket.read_some(asio::buffer(at, room), ec);
  if (!ec) {
    c.protocol.received(n);
    // A short read emptied the socket; arming a wait finds out if more has come.
    if (n < room) c.readable = false;
  } else if (wouldBlock(ec)) {
    c.readable = false;
  } else if (ec != asio::error::interrupted) {
    // The peer's end, or a failure: nothing more will come.
    c.readable = false;
    c.protocol.inputEnded();
  }
}

void AsioLoop::send(Connection& c) {
  OutputQueue& out = c.protocol.output();
  while (c.writable && !out.empty()) {
    // The queue's pieces straight into Asio's buffers, which every system takes.
    asio::const_buffer buffers[kPiecesPerSend];
    size_t total = 0;
    const int count = out.forEachPiece(kPiecesPerSend, [&, n = 0](const char* data, size_t size) mutable {
      buffers[n++] = asio::const_buffer(data, size);
      total += size;
    });
    if (count == 0) {
      // A file range is first: its next bytes are read and go as ordinary bytes.
      OutputQueue::FileRange range;
      if (out.frontFile(&range) && out.copyFrontFile(OutputQueue::kFileCopyStep)) continue;
      // The file ended early: the answer's framing is lost.
      c.protocol.outputFailed();
      return closeConnection(c);
    }
    asio::error_code ec;
    const size_t n = c.socket.write_some(std::span<const asio::const_buffer>(buffers, count), ec);
    if (!ec) {
      out.consume(n);
      if (n < total) c.writable = false;
    } else if (wouldBlock(ec)) {
      c.writable = false;
    } else if (ec != asio::error::interrupted) {
      c.protocol.outputFailed();
      return closeConnection(c);
    }
  }
  // Files the answers no longer need.
  for (int fd : out.takeFilesToClose()) closeNativeFile(fd);
}

void AsioLoop::settle(Connection& c) {
  if (c.closed || c.lingering) return;
  ServerProtocol& p = c.protocol;
  if (p.end() != ConnectionEnd::Open && p.output().empty()) return end(c);
  if ((c.readable && p.wantsInput()) || p.hasWork() || (c.writable && !p.output().empty())) {
    // More to do now: after the loop's other connections have had their turn.
    schedule(c);
  } else {
    if (!c.writable && !p.output().empty()) awaitWritable(c);
    if (!c.readable && p.wantsInput()) awaitReadable(c);
    // Nothing happens here until the socket is ready again: an idle connection holds no buffers.
    p.releaseStorage();
  }
  report(c);
}

void AsioLoop::report(Connection& c) {
  cap_.report(c.entry, c.told, capReport(c.protocol, c.lingering));
}

void AsioLoop::closeNamed(Connection& c) {
  if (!c.closed && cap_.answerClose(c.entry, c.told, capReport(c.protocol, c.lingering))) closeConnection(c);
  // The request is taken: a connection closed before or just now is held no longer.
  c.heldForClose.reset();
}

void AsioLoop::schedule(Connection& c) {
  if (c.scheduled) return;
  c.scheduled = true;
  asio::post(context_, [this, self = *c.place] {
    self->scheduled = false;
    serve(*self);
  });
}

void AsioLoop::awaitReadable(Connection& c) {
  if (c.awaitingRead) return;
  c.awaitingRead = true;
  c.socket.async_wait(asio::socket_base::wait_read, [this, self = *c.place](const asio::error_code& ec) {
    self->awaitingRead = false;
    if (self->closed || ec == asio::error::operation_aborted) return;
    // An error is the peer's end or a failure: a read says which.
    self->readable = true;
    serve(*self);
  });
}

void AsioLoop::awaitWritable(Connection& c) {
  if (c.awaitingWrite) return;
  c.awaitingWrite = true;
  c.socket.async_wait(asio::socket_base::wait_write, [this, self = *c.place](const asio::error_code& ec) {
    self->awaitingWrite = false;
    if (self->closed || ec == asio::error::operation_aborted) return;
    self->writable = true;
    serve(*self);
  });
}

void AsioLoop::attachStream(Connection& c) {
  c.wake = std::make_shared<WakeToken>();
  c.wake->conn = *c.place;
  c.protocol.attachStream([token = c.wake, loop = this] {
    if (token->posted.exchange(true)) return;
    asio::post(loop->context_, [token, loop] {
      // Cleared before the pull, so that a wake from now on posts again.
      token->posted.store(false);
      std::shared_ptr<Connection> c = token->conn.lock();
      if (!c || c->closed) return;
      c->protocol.streamWoken();
      loop->serve(*c);
    });
  });
}

void AsioLoop::end(Connection& c) {
  ConnectionEnd how = c.protocol.end();
  if (how == ConnectionEnd::LingerIfUnread) {
    asio::error_code ec;
    how = c.socket.available(ec) > 0 && !ec ? ConnectionEnd::Linger : ConnectionEnd::Close;
  }
  if (how != ConnectionEnd::Linger) return closeConnection(c);
  asio::error_code ec;
  c.socket.shutdown(asio::socket_base::shutdown_send, ec);
  c.lingering = true;
  c.lingerTimer.expires_after(std::chrono::milliseconds(kLingerMillis));
  c.lingerTimer.async_wait([this, self = *c.place](const asio::error_code& timerEc) {
    if (timerEc != asio::error::operation_aborted) closeConnection(*self);
  });
  report(c);
  dropInput(c);
}

void AsioLoop::dropInput(Connection& c) {
  // Read and drop what the client still sends, until it ends or the time is up.
  char sink[kLingerReadBytes];
  asio::error_code ec;
  do {
    c.socket.read_some(asio::buffer(sink), ec);
  } while (!ec || ec == asio::error::interrupted);
  if (!wouldBlock(ec)) return closeConnection(c);
  c.readable = false;
  awaitReadable(c);
}

void AsioLoop::closeConnection(Connection& c) {
  if (c.closed) return;
  c.closed = true;
  // The queue closes the files it still holds when the connection is freed.
  c.protocol.outputFailed();
  asio::error_code ec;
  c.lingerTimer.cancel();
  c.socket.close(ec);
  if (cap_.leave(c.entry)) c.heldForClose = c.shared_from_this();
  // The waits and turns still pending hold the connection until they have run.
  if (c.placed) connections_.erase(c.place);
}

}  // namespace pb::http
