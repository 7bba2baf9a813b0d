// An answer that stays open: the body comes from a source, piece by piece, for as
// long as the source has more, rather than from the handler that started it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pb::http {

// What one pull hands the server, in order: bytes it copies, and buffers shared
// with other streams that the connection holds, without copying them, until
// they have gone. Also what the pull learns of the connection's output.
class StreamOutput {
 public:
  // `room`: the bytes already waiting on the connection are few enough for more.
  explicit StreamOutput(bool room) : room_(room) {}

  bool hasRoom() const { return room_; }

  void append(std::string_view bytes);
  // `bytes` must not change while it is shared.
  void appendShared(std::shared_ptr<const std::string> bytes);
  // Something was held back for want of room: pull again once there is room.
  void wantRoom() { wantsRoom_ = true; }
  // The client has fallen too far behind: everything still waiting for it is
  // dropped and the connection is closed at once, without a proper end.
  void abandon() { abandoned_ = true; }

  // For the server.
  struct Piece {
    std::string bytes;                          // when `shared` is null
    std::shared_ptr<const std::string> shared;  // when set
  };
  std::vector<Piece>& pieces() { return pieces_; }
  size_t size() const { return size_; }
  bool wantsRoom() const { return wantsRoom_; }
  bool abandoned() const { return abandoned_; }

 private:
  std::vector<Piece> pieces_;
  size_t size_ = 0;
  bool room_;
  bool wantsRoom_ = false;
  bool abandoned_ = false;
};

inline void StreamOutput::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (pieces_.empty() || pieces_.back().shared) pieces_.emplace_back();
  pieces_.back().bytes.append(bytes);
  size_ += bytes.size();
}

inline void StreamOutput::appendShared(std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->empty()) return;
  size_ += bytes->size();
  pieces_.push_back({std::string(), std::move(bytes)});
}

// The server frames a stream like any long body (chunked for HTTP/1.1, ended by
// closing for HTTP/1.0), keeps the connection in its event loop, and asks the
// source for more bytes whenever it has been woken, and again once the output
// has room when the source asked for it. A HEAD request gets the head only and
// the source is never attached.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Called on the connection's loop thread: once right after attach, then after
  // each wake, whether or not the output has room (out.hasRoom() tells), and
  // once the output has room after a pull that called out.wantRoom(). Appends
  // the next body bytes to `out` (may append nothing): a source must keep what
  // it appends without room bounded. Returns false when the stream is over:
  // the connection then ends after its output.
  virtual bool pull(StreamOutput& out) = 0;
  // Called once, on the loop thread, when the stream is attached: `wake` may be
  // called from any thread, any number of times, to make the loop call pull()
  // soon.
  virtual void attach(std::function<void()> wake) = 0;
  // Called once on the loop thread when the stream leaves its connection (the
  // client has gone, pull() returned false or abandoned it, or the connection
  // failed); `wake` must no longer be used after it. Never called without attach().
  virtual void detach() = 0;
};

}  // namespace pb::http
