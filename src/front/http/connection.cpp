#include "front/http/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>

#include "front/http/response_writer.h"
#include "process/log.h"

namespace pb::http {
namespace {

constexpr int kLingerMillis = 500;

int64_t monotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Copies what is left of a queued file range into memory, for a file that
// sendfile cannot read.
bool copyPendingFile(int file, int64_t offset, int64_t count, std::string& out) {
  out.resize(static_cast<size_t>(count));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(file, out.data() + got, out.size() - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void serveConnection(int fd, std::string remoteAddr, uint16_t localPort, const Handler& handler) {
  Connection conn(fd, std::move(remoteAddr), localPort, handler);
  conn.run();
}

Connection::~Connection() { closeNow(); }

void Connection::closeNow() {
  dropPending();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::lingerClose() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  const int64_t deadline = monotonicMillis() + kLingerMillis;
  char sink[4096];
  for (;;) {
    int64_t left = deadline - monotonicMillis();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  closeNow();
}

bool Connection::fill() {
  size_t room = 0;
  char* at = in_.space(&room);
  for (;;) {
    ssize_t n = ::recv(fd_, at, room, 0);
    if (n > 0) {
      in_.commit(static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

bool Connection::send(iovec* pieces, int count, bool more) {
  if (broken_) return false;
  if (batching_ && pendingFirst_ == pending_.size()) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
    std::string& out = batching_->bytes;
    if (out.size() + total <= kMaxBatchBytes) {
      if (!listedIn_) {
        listedIn_ = batching_;
        batching_->conns.push_back(this);
      }
      if (batchLength_ == 0) batchAt_ = out.size();
      for (int i = 0; i < count; ++i) out.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
      batchLength_ += total;
      return true;
    }
    // Too much for the batch: what is in it goes first, then these bytes directly.
    if (!sendBatchedNow(true)) return false;
  }
  return sendNow(pieces, count, more);
}

bool Connection::sendBatchedNow(bool more) {
  if (batchLength_ == 0) return !broken_;
  iovec iov{listedIn_->bytes.data() + batchAt_, batchLength_};
  batchLength_ = 0;
  return sendNow(&iov, 1, more);
}

bool Connection::batchedOutput(const char** at, size_t* length) const {
  if (broken_ || batchLength_ == 0) return false;
  *at = listedIn_->bytes.data() + batchAt_;
  *length = batchLength_;
  return true;
}

void Connection::sendBatchedDirectly() {
  if (!broken_) sendBatchedNow(false);
  leaveBatch();
}

void Connection::batchSent(int result) {
  const size_t length = broken_ ? 0 : batchLength_;
  iovec rest{length > 0 ? listedIn_->bytes.data() + batchAt_ : nullptr, length};
  leaveBatch();
  if (length == 0 || (result >= 0 && static_cast<size_t>(result) >= length)) return;
  if (result == -EAGAIN || result == -EWOULDBLOCK) {
    // The socket is full; its next room comes as a new event.
    queueBytes(&rest, 1);
    return;
  }
  if (result >= 0 || result == -EINTR) {
    const size_t sent = result > 0 ? static_cast<size_t>(result) : 0;
    rest.iov_base = static_cast<char*>(rest.iov_base) + sent;
    rest.iov_len -= sent;
    sendNow(&rest, 1, false);
    return;
  }
  broken_ = true;
}

bool Connection::sendNow(iovec* pieces, int count, bool more) {
  if (broken_) return false;
  if (pendingFirst_ < pending_.size()) {
    // Earlier output still waits: these bytes go after it.
    queueBytes(pieces, static_cast<size_t>(count));
    return true;
  }
  msghdr msg{};
  msg.msg_iov = pieces;
  msg.msg_iovlen = static_cast<size_t>(count);
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (msg.msg_iovlen > 0) {
    ssize_t n = ::sendmsg(fd_, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (events_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        queueBytes(msg.msg_iov, msg.msg_iovlen);
        return true;
      }
      broken_ = true;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov->iov_len) {
      left -= msg.msg_iov->iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + left;
      msg.msg_iov->iov_len -= left;
    }
  }
  return true;
}

bool Connection::sendFileRange(int file, int64_t offset, int64_t count) {
  if (broken_) return false;
  if (batchLength_ > 0 && !sendBatchedNow(true)) return false;
  if (pendingFirst_ < pending_.size()) return queueFile(file, offset, count);
  off_t off = static_cast<off_t>(offset);
  while (count > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count, int64_t{1} << 30));
    ssize_t n = ::sendfile(fd_, file, &off, chunk);
    if (n > 0) {
      count -= n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && events_ && (errno == EAGAIN || errno == EWOULDBLOCK)) return queueFile(file, off, count);
    if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      // A file sendfile cannot read: copy it through a buffer instead.
      char copy[16384];
      ssize_t got = ::pread(file, copy, static_cast<size_t>(std::min<int64_t>(count, sizeof copy)), off);
      if (got > 0) {
        iovec iov{copy, static_cast<size_t>(got)};
        if (!sendNow(&iov, 1, false)) return false;
        // Once output is queued the rest of the file is queued behind it.
        if (pendingFirst_ < pending_.size()) return queueFile(file, off + got, count - got);
        off += got;
        count -= got;
        continue;
      }
    }
    // The file ended early or the client went: the framing is lost either way.
    broken_ = true;
    return false;
  }
  return true;
}

void Connection::queueBytes(const iovec* pieces, size_t count) {
  if (pending_.empty() || pending_.back().file >= 0) pending_.emplace_back();
  std::string& bytes = pending_.back().bytes;
  for (size_t i = 0; i < count; ++i) bytes.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
}

bool Connection::queueFile(int file, int64_t offset, int64_t count) {
  if (count <= 0) return true;
  // The handler closes its descriptor when it returns; the queue keeps one of its own.
  int own = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    broken_ = true;
    return false;
  }
  Pending& p = pending_.emplace_back();
  p.file = own;
  p.offset = offset;
  p.count = count;
  return true;
}

void Connection::dropPending() {
  for (size_t i = pendingFirst_; i < pending_.size(); ++i) {
    if (pending_[i].file >= 0) ::close(pending_[i].file);
  }
  pending_.clear();
  pendingFirst_ = 0;
}

bool Connection::flushPending() {
  while (pendingFirst_ < pending_.size()) {
    Pending& p = pending_[pendingFirst_];
    if (p.file >= 0) {
      off_t off = static_cast<off_t>(p.offset);
      while (p.count > 0) {
        size_t chunk = static_cast<size_t>(std::min<int64_t>(p.count, int64_t{1} << 30));
        ssize_t n = ::sendfile(fd_, p.file, &off, chunk);
        if (n > 0) {
          p.count -= n;
          p.offset = off;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) &&
            copyPendingFile(p.file, p.offset, p.count, p.bytes)) {
          break;
        }
        broken_ = true;
        return false;
      }
      ::close(p.file);
      p.file = -1;
      p.count = 0;
    }
    while (p.sent < p.bytes.size()) {
      ssize_t n = ::send(fd_, p.bytes.data() + p.sent, p.bytes.size() - p.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        broken_ = true;
        return false;
      }
      p.sent += static_cast<size_t>(n);
    }
    ++pendingFirst_;
  }
  pending_.clear();
  pendingFirst_ = 0;
  return true;
}

bool Connection::makeBlocking() {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  events_ = false;
  return true;
}

void Connection::noteEvents(uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readDrained_ = false;
  // The peer's FIN can come in the same edge as its last bytes; no later edge will follow.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerHungUp_ = true;
}

char* Connection::receiveSpace(size_t* room) {
  // Only a connection that would read next: queued output is written first, and
  // a buffered request (there is none between rounds) would be served first.
  if (readDrained_ || peerEnded_ || pendingFirst_ < pending_.size()) return nullptr;
  return in_.space(room);
}

void Connection::received(int result, size_t room) {
  if (result > 0) {
    in_.commit(static_cast<size_t>(result));
    readDrained_ = static_cast<size_t>(result) < room && !peerHungUp_;
  } else if (result == -EAGAIN || result == -EWOULDBLOCK) {
    readDrained_ = true;
  } else if (result != -EINTR) {
    peerEnded_ = true;
  }
}

Connection::Step Connection::resume(uint32_t events, OutputBatch* batch) {
  noteEvents(events);
  if (pendingFirst_ < pending_.size()) {
    if (!flushPending()) return Step::Close;
    if (pendingFirst_ < pending_.size()) return Step::Wait;
    if (closeWhenSent_) return Step::Close;
  }
  Step step = Step::Close;
  batching_ = batch;
  try {
    step = serveBuffered();
  } catch (const std::exception& e) {
    stdLogf("http: panic serving %s: %s", remoteAddr_.c_str(), e.what());
  } catch (...) {
    stdLogf("http: panic serving %s: %s", remoteAddr_.c_str(), "unknown exception");
  }
  batching_ = nullptr;
  return step;
}

Connection::Step Connection::serveBuffered() {
  // One parser per loop thread, reused, so that a request allocates nothing once
  // the strings have grown; only a head left half-read is moved to the connection.
  thread_local RequestParser shared;
  for (;;) {
    if (!partial_) shared.reset();
    RequestParser& parser = partial_ ? *partial_ : shared;
    RequestParser::Status st;
    while ((st = parser.parse(in_.view())) == RequestParser::Status::NeedMore) {
      // A client that left in the middle of a request gets no answer.
      if (peerEnded_) return Step::Close;
      if (readDrained_) {
        // Only a head begun is worth keeping; with no bytes there is nothing to resume.
        if (!partial_ && !in_.view().empty()) partial_ = std::make_unique<RequestParser>(std::move(shared));
        return Step::Wait;
      }
      size_t room = 0;
      char* at = in_.space(&room);
      ssize_t n = ::recv(fd_, at, room, 0);
      if (n > 0) {
        in_.commit(static_cast<size_t>(n));
        // A short read emptied the socket: the next bytes come with a new event,
        // unless the peer has hung up, when only reading on finds the end.
        readDrained_ = static_cast<size_t>(n) < room && !peerHungUp_;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        readDrained_ = true;
      } else {
        // A client that leaves in the middle of a request gets no answer.
        return Step::Close;
      }
    }
    const RequestHead& head = parser.head();
    if (st == RequestParser::Status::Failed || head.chunked || head.request.contentLength != 0) {
      // Refusals and bodies may wait on the client; run() parses the buffered bytes again.
      partial_.reset();
      // Answers given in this round go out first, and the thread that serves the
      // rest writes directly; with the socket full, the next round comes back here.
      if (!sendBatchedNow(false)) return Step::Close;
      if (pendingFirst_ < pending_.size()) return Step::Wait;
      return Step::Blocking;
    }
    in_.consume(parser.consumed());
    const bool keepGoing = serveOne(parser.head());
    partial_.reset();
    if (stream_) {
      // A stream waits on its source, not on the socket: it gets a thread of its own.
      if (!sendBatchedNow(false)) return Step::Close;
      return Step::Blocking;
    }
    if (pendingFirst_ < pending_.size()) {
      closeWhenSent_ = !keepGoing;
      return Step::Wait;
    }
    if (!keepGoing) return Step::Close;
    in_.shrink();
  }
}

Connection::Drain Connection::drainBody(uint64_t limit) {
  uint64_t dropped = 0;
  for (;;) {
    if (bodyBroken_) return Drain::Broken;
    if (bodyDone_) return Drain::Complete;
    std::string_view avail = in_.view();
    if (!chunked_) {
      uint64_t take = std::min<uint64_t>({remaining_, avail.size(), limit - dropped});
      in_.consume(static_cast<size_t>(take));
      remaining_ -= take;
      dropped += take;
      if (remaining_ == 0) {
        bodyDone_ = true;
        return Drain::Complete;
      }
      if (dropped >= limit) return Drain::LimitHit;
    } else if (!avail.empty()) {
      size_t used = 0;
      const uint64_t before = decoder_.dataBytes();
      ChunkedDecoder::State st = decoder_.feed(avail, &used);
      in_.consume(used);
      dropped += decoder_.dataBytes() - before;
      if (dropped >= limit) return Drain::LimitHit;
      if (st == ChunkedDecoder::State::Done) {
        bodyDone_ = true;
        return Drain::Complete;
      }
      if (st == ChunkedDecoder::State::Failed) {
        bodyBroken_ = true;
        return Drain::Broken;
      }
    }
    if (!fill()) {
      bodyBroken_ = true;
      return Drain::Broken;
    }
  }
}

void Connection::run() {
  if (stream_) return serveStream();
  for (;;) {
    bool keepGoing = false;
    try {
      RequestParser parser;
      RequestParser::Status st;
      while ((st = parser.parse(in_.view())) == RequestParser::Status::NeedMore) {
        // A client that leaves in the middle of a request gets no answer.
        if (!fill()) return;
      }
      if (st == RequestParser::Status::Failed) {
        std::string_view answer = faultAnswer(parser.fault());
        iovec iov{const_cast<char*>(answer.data()), answer.size()};
        send(&iov, 1);
        int unread = 0;
        if (parser.fault() == RequestFault::HeadTooLarge || (::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0)) {
          lingerClose();
        }
        return;
      }
      in_.consume(parser.consumed());
      keepGoing = serveOne(parser.head());
      if (stream_) return serveStream();
    } catch (const std::exception& e) {
      stdLogf("http: panic serving %s: %s", remoteAddr_.c_str(), e.what());
      return;
    } catch (...) {
      stdLogf("http: panic serving %s: %s", remoteAddr_.c_str(), "unknown exception");
      return;
    }
    if (!keepGoing) return;
    in_.shrink();
  }
}

// Answers one parsed request; false when the connection is to close (it has
// then been closed or lingers no longer).
bool Connection::serveOne(RequestHead& head) {
  Request& r = head.request;
  r.remoteAddr = remoteAddr_;
  r.localPort = localPort_;
  chunked_ = head.chunked;
  remaining_ = chunked_ ? 0 : static_cast<uint64_t>(r.contentLength);
  bodyDone_ = !chunked_ && remaining_ == 0;
  bodyBroken_ = false;
  decoder_ = ChunkedDecoder();

  ServerResponse w(*this, head);
  bool bodyAwaitsContinue = false;
  if (head.expectOther) {
    w.header().set("Connection", "close");
    w.writeHeader(417);
  } else if (r.target == "*" && r.method == "OPTIONS") {
    answerOptions(w);
  } else {
    if (head.expectContinue && r.versionMinor >= 1 && r.contentLength != 0) {
      // No interim 100 is sent, so the client may still be holding the body back.
      w.closeAfterReply();
      bodyAwaitsContinue = true;
    }
    handler_(w, r);
  }
  w.finish();
  if (w.reusable()) return true;
  if (broken_) return false;
  if (w.requestBodyLimitHit() || bodyAwaitsContinue) {
    lingerClose();
  } else if (!bodyDone_ && !bodyBroken_) {
    // Read what is left of a short body so that closing does not reset the answer away.
    bool tooLarge = !chunked_ && remaining_ > kMaxDroppedBody;
    if (tooLarge || drainBody(kMaxDroppedBody) == Drain::LimitHit) lingerClose();
  }
  return false;
}

void Connection::answerOptions(ServerResponse& w) {
  w.header().set("Content-Length", "0");
  if (bodyDone_) return;
  bool tooLarge = !chunked_ && remaining_ > kMaxOptionsBody;
  if (!tooLarge) tooLarge = drainBody(kMaxOptionsBody + 1) == Drain::LimitHit;
  if (tooLarge) w.requestTooLarge();
}

void Connection::serveStream() {
  std::shared_ptr<StreamSource> source = std::move(stream_);
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0 || !flushPending()) {
    if (wakeFd >= 0) ::close(wakeFd);
    return;
  }
  source->attach([wakeFd] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  });
  std::string out;
  for (;;) {
    pollfd p[2] = {{wakeFd, POLLIN, 0}, {fd_, POLLIN | POLLRDHUP, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) {
      // Whatever the client sends now is dropped; its end ends the stream.
      char sink[512];
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    if (!(p[0].revents & POLLIN)) continue;
    uint64_t count;
    [[maybe_unused]] ssize_t got = ::read(wakeFd, &count, sizeof count);
    out.clear();
    const bool more = source->pull(out);
    iovec iov[3];
    int n = 0;
    char line[24];
    if (!out.empty()) {
      if (streamChunked_) {
        auto r = std::to_chars(line, line + 16, out.size(), 16);
        r.ptr[0] = '\r';
        r.ptr[1] = '\n';
        iov[n++] = {line, static_cast<size_t>(r.ptr + 2 - line)};
      }
      iov[n++] = {out.data(), out.size()};
      if (streamChunked_) iov[n++] = {const_cast<char*>("\r\n"), 2};
    }
    if (!more && streamChunked_) iov[n++] = {const_cast<char*>("0\r\n\r\n"), 5};
    if ((n > 0 && !sendNow(iov, n, false)) || !more) break;
  }
  source->detach();
  ::close(wakeFd);
}

}  // namespace pb::http
