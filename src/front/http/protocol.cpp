/*
 * Runs one connection's requests in turn, as a state machine between the input buffer and the
 * output queue. The driver puts bytes in through inputSpace() and received(), then calls
 * advance(), which parses a head, drops its body if need be, runs the handler and goes back to the
 * next head. An answer may instead become a stream, pulled piece by piece once attachStream() has
 * been called. Whatever ends the connection goes through finishWith(), which leaves queued output
 * for the driver to send.
 */
#include "front/http/protocol.h"

#include <charconv>
#include <exception>

#include "front/http/keep_alive.h"
#include "front/http/refusal.h"
#include "front/http/response_writer.h"
#include "front/http/stream.h"
#include "process/log.h"

namespace pb::http {
namespace {

bool hasBody(const RequestHead& head) {
  return head.chunked || head.request.contentLength != 0;
}

}  // namespace

ServerProtocol::ServerProtocol(const Handler& handler, std::string remoteAddr, uint16_t localPort)
    : handler_(handler), remoteAddr_(std::move(remoteAddr)), localPort_(localPort) {}

ServerProtocol::~ServerProtocol() {
  endStream();
}

bool ServerProtocol::wantsInput() const {
  if (end_ != ConnectionEnd::Open || inputEnded_) return false;
  // Only the reading of new heads stops while too much output waits, which holds back a client
  // that pipelines without taking its answers. Bodies are still read, and so is a stream's input,
  // to notice the client leaving.
  return phase_ != Phase::Head || out_.size() <= kOutputHighWater;
}

char* ServerProtocol::inputSpace(size_t* room) {
  return wantsInput() ? in_.space(room) : nullptr;
}

void ServerProtocol::received(size_t n) {
  in_.commit(n);
  // A stream's client has nothing more to say; only its leaving matters.
  if (phase_ == Phase::Streaming) in_.consume(in_.view().size());
}

void ServerProtocol::inputEnded() {
  // Outside a stream this is only noted: whole requests already received are still answered, and
  // serveAvailable() closes when it finds an unfinished head.
  inputEnded_ = true;
  if (phase_ == Phase::Streaming) {
    // Its client has left: what still waits for it goes with the connection, at once.
    out_.cutBack(OutputQueue::Mark{0, 0});
    endStream();
    finishWith(ConnectionEnd::Close);
  }
}

void ServerProtocol::outputFailed() {
  endStream();
  finishWith(ConnectionEnd::Close);
}

void ServerProtocol::releaseStorage() {
  in_.release();
  out_.release();
}

Standing ServerProtocol::standing() const {
  if (phase_ == Phase::Streaming) return Standing::Streaming;
  if (phase_ == Phase::Head && end_ == ConnectionEnd::Open && out_.empty()) return Standing::Waiting;
  return Standing::Busy;
}

uint64_t ServerProtocol::headStorage() const {
  if (standing() != Standing::Waiting) return 0;
  return in_.capacity() + (partial_ ? partial_->heldBytes() : 0);
}

bool ServerProtocol::hasWork() const {
  if (end_ != ConnectionEnd::Open) return false;
  if (phase_ == Phase::Streaming) return streamWantsPull();
  if (out_.size() > kOutputHighWater) return false;
  // With a partial parser the bytes at hand have already been tried, so only new input can help;
  // reporting work here would make a driver spin.
  return phase_ == Phase::Head && !in_.view().empty() && !partial_;
}

void ServerProtocol::advance() {
  try {
    serveAvailable();
    if (phase_ == Phase::Streaming && streamWantsPull()) pullStream();
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown exception");
  }
}

void ServerProtocol::panic(const char* what) {
  stdLogf("http: panic serving %s: %s", remoteAddr_.c_str(), what);
  // The mark is taken before each answer and each pull, so only the failed one is withdrawn: if
  // the second of two pipelined requests throws, the first answer still goes out.
  out_.cutBack(answerStart_);
  endStream();
  finishWith(ConnectionEnd::Close);
}

void ServerProtocol::finishWith(ConnectionEnd end) {
  end_ = end;
  phase_ = Phase::Done;
  partial_.reset();
}

void ServerProtocol::serveAvailable() {
  // One parser per thread, reused, so that a request allocates nothing once the
  // strings have grown; only a head left half-read, or one whose body is still
  // coming, moves to the connection.
  thread_local RequestParser shared;
  while (end_ == ConnectionEnd::Open) {
    if (phase_ == Phase::Head) {
      if (out_.size() > kOutputHighWater) return;
      // The shared parser may hold the remains of another request; a partial one must keep its
      // progress.
      if (!partial_) shared.reset();
      RequestParser& parser = partial_ ? *partial_ : shared;
      const RequestParser::Status st = parser.parse(in_.view());
      if (st == RequestParser::Status::NeedMore) {
        // A client that leaves in the middle of a request gets no answer.
        if (inputEnded_) return finishWith(ConnectionEnd::Close);
        // An idle connection with no bytes gets no parser of its own.
        if (!partial_ && !in_.view().empty()) partial_ = std::make_unique<RequestParser>(std::move(shared));
        return;
      }
      if (st == RequestParser::Status::Failed) return refuse(parser.fault());
      in_.consume(parser.consumed());
      RequestHead& head = parser.head();
      if (hasBody(head) && !closesWhateverTheAnswer(head)) {
        const uint64_t limit =
            cannedAnswerFor(head) == CannedAnswer::OptionsStar ? kMaxOptionsBody : kMaxDroppedBody;
        body_ = BodyDropper(head.chunked,
                            head.chunked ? 0 : static_cast<uint64_t>(head.request.contentLength), limit);
        // The body may need several calls, and the shared parser will be reused meanwhile. The
        // move leaves `head` behind, so the body phase reads partial_->head() instead.
        if (!partial_) partial_ = std::make_unique<RequestParser>(std::move(shared));
        phase_ = Phase::Body;
        continue;
      }
      // Clears the outcome of an earlier request's body, which runHandler() would otherwise pass
      // on.
      body_ = BodyDropper();
      afterAnswer(head, false, runHandler(head, false));
      continue;
    }
    if (phase_ == Phase::Body) {
      in_.consume(body_.drop(in_.view()));
      if (body_.outcome() == BodyDropper::Outcome::Pending) {
        if (!inputEnded_) return;
        // The handler still runs for a body cut short, with the outcome the dropper settles on.
        body_.inputEnded();
      }
      afterAnswer(partial_->head(), true, runHandler(partial_->head(), true));
      continue;
    }
    return;
  }
}

ServerProtocol::Answered ServerProtocol::runHandler(RequestHead& head, bool bodyDropped) {
  Request& r = head.request;
  r.remoteAddr = remoteAddr_;
  r.localPort = localPort_;
  ExchangeState exchange{head, bodyDropped, body_.outcome(), bodyAwaitsContinue(head)};
  answerStart_ = out_.mark();
  ServerResponse w(out_, exchange);
  if (const CannedAnswer canned = cannedAnswerFor(head); canned != CannedAnswer::None) {
    writeCannedAnswer(canned, w, body_.outcome() == BodyDropper::Outcome::TooLarge);
  } else {
    handler_(w, r);
  }
  // Finished before the results are read, so that they describe the complete answer.
  w.finish();
  Answered a;
  a.stream = w.takeStream();
  a.chunked = w.chunking();
  a.keepsConnection = w.reusable();
  a.broken = w.broken();
  return a;
}

// `head` may live inside partial_, so it is not read after a reset; the last call below works out
// its argument before finishWith() frees the parser.
void ServerProtocol::afterAnswer(const RequestHead& head, bool bodyDropped, Answered a) {
  if (a.stream) {
    partial_.reset();
    stream_ = std::move(a.stream);
    streamChunked_ = a.chunked;
    phase_ = Phase::Streaming;
    return;
  }
  if (a.keepsConnection) {
    partial_.reset();
    phase_ = Phase::Head;
    ++waitsBegun_;
    in_.shrink();
    return;
  }
  if (a.broken) return finishWith(ConnectionEnd::Close);
  if (hasBody(head) && !bodyDropped) {
    // Drop what has come of the body, so that closing does not reset the answer away.
    body_ = BodyDropper(head.chunked, head.chunked ? 0 : static_cast<uint64_t>(head.request.contentLength),
                        kMaxDroppedBody);
    in_.consume(body_.drop(in_.view()));
  }
  finishWith(endAfterLastAnswer(head, body_.outcome()));
}

void ServerProtocol::refuse(RequestFault fault) {
  answerStart_ = out_.mark();
  out_.append(refusalAnswer(fault));
  finishWith(refusalEnd(fault));
}

void ServerProtocol::attachStream(std::function<void()> wake) {
  streamAttached_ = true;
  // Counts as woken from the start, so that the first advance() pulls without waiting for a wake.
  streamWoken_ = true;
  stream_->attach(std::move(wake));
}

bool ServerProtocol::streamWantsPull() const {
  // A wake is heard even when the output is full: the source decides what may still go.
  return streamAttached_ && (streamWoken_ || (streamWantsRoom_ && out_.size() <= kOutputHighWater));
}

void ServerProtocol::pullStream() {
  // Cleared before the pull, so that a wake set while the source runs is not wiped out.
  streamWoken_ = false;
  answerStart_ = out_.mark();
  StreamOutput piece(out_.size() <= kOutputHighWater);
  const bool more = stream_->pull(piece);
  streamWantsRoom_ = piece.wantsRoom();
  if (piece.abandoned()) {
    // Nothing waiting would ever reach a client this far behind.
    out_.cutBack(OutputQueue::Mark{0, 0});
    endStream();
    return finishWith(ConnectionEnd::Close);
  }
  // An empty piece writes nothing: a chunk of size zero would end the chunked body.
  if (piece.size() > 0) {
    if (streamChunked_) {
      // All the pieces go as one chunk, led by its size in hex: 300 bytes give "12c" and a line
      // end. Sixteen digits hold any 64-bit size, which leaves room for the two bytes after them.
      char line[24];
      auto r = std::to_chars(line, line + 16, piece.size(), 16);
      r.ptr[0] = '\r';
      r.ptr[1] = '\n';
      out_.append(std::string_view(line, static_cast<size_t>(r.ptr + 2 - line)));
    }
    for (StreamOutput::Piece& p : piece.pieces()) {
      if (p.shared) {
        out_.appendShared(std::move(p.shared));
      } else {
        out_.appendBuffer(std::move(p.bytes));
      }
    }
    if (streamChunked_) out_.append("\r\n");
  }
  if (!more) {
    // The zero chunk marks a complete body; without chunking, the close itself marks the end.
    if (streamChunked_) out_.append("0\r\n\r\n");
    endStream();
    finishWith(ConnectionEnd::Close);
  }
}

void ServerProtocol::endStream() {
  // Moved out first, so that stream_ is already empty when detach() runs and a second call does
  // nothing. The local pointer keeps the source alive until detach() returns.
  std::shared_ptr<StreamSource> source = std::move(stream_);
  if (source && streamAttached_) {
    streamAttached_ = false;
    source->detach();
  }
}

}  // namespace pb::http
