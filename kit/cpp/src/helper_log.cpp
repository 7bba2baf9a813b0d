/*
 * Reads the helper's output from a pipe, forwards it to a descriptor and keeps the last lines for
 * error messages. start() opens the pipe, starts the thread that runs loop() and returns the write
 * end; finish() ends and joins that thread. lines_ is shared with callers under mu_, while
 * pending_ is touched by the thread alone.
 */
#include <pagebridge/base/signals.h>
#include <pagebridge/helper_log.h>

namespace pb::kit {

std::string withHelperLines(std::string message, const std::vector<std::string>& lines) {
  if (lines.empty()) return message;
  message += "; helper said: ";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) message += " | ";
    message += lines[i];
  }
  return message;
}

HelperLog::HelperLog(int forwardFd) : forwardFd_(forwardFd < 0 ? 2 : forwardFd) {}

HelperLog::~HelperLog() {
  finish();
}

Result<int> HelperLog::start() {
  Result<InboundPipe> pipe = InboundPipe::open();
  if (!pipe) return pipe.error();
  // Set before the thread starts, because loop() reads from pipe_ at once.
  pipe_ = std::move(pipe.value());
  // The plugin's own threads take its signals.
  thread_ = startThreadTakingNoSignals([this] { loop(); });
  return pipe_.writeEnd();
}

void HelperLog::closeWriteEnd() {
  // While this process holds a write end, the pipe cannot report its end to loop().
  pipe_.closeWriteEnd();
}

void HelperLog::finish() {
  closeWriteEnd();
  // A second call, such as the destructor's, finds nothing to join. The pipe is replaced only
  // after the join, since loop() uses it until then.
  if (thread_.joinable()) {
    pipe_.stopWaiting();
    thread_.join();
  }
  pipe_ = InboundPipe();
}

std::vector<std::string> HelperLog::lastLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void HelperLog::loop() {
  // Ended by the helper's last writer closing the pipe, or by finish() once the helper has been reaped.
  while (pipe_.readSome(pending_) == InboundPipe::Read::bytes) takeLines(false);
  takeLines(true);
}

// With "ab\ncd" pending, "ab" is kept and "cd" waits for its newline, for kHelperLineBytes bytes,
// or for the end of the pipe.
void HelperLog::takeLines(bool atEnd) {
  size_t at = 0;
  for (size_t nl; (nl = pending_.find('\n', at)) != std::string::npos; at = nl + 1) {
    keep(pending_.substr(at, nl - at));
  }
  pending_.erase(0, at);
  while (pending_.size() >= kHelperLineBytes || (atEnd && !pending_.empty())) {
    keep(pending_.substr(0, kHelperLineBytes));
    pending_.erase(0, kHelperLineBytes);
  }
}

void HelperLog::keep(std::string line) {
  // The test for zero lets an empty line in once: it is forwarded as a bare newline, then the
  // break keeps it out of lines_.
  for (size_t at = 0; at < line.size() || at == 0; at += kHelperLineBytes) {
    std::string piece = line.substr(at, kHelperLineBytes);
    // The plugin's standard error may be gone: the lines are still kept.
    writeAll(forwardFd_, piece + "\n");
    if (piece.empty()) break;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(piece));
    if (lines_.size() > kHelperLinesKept) lines_.pop_front();
  }
}

}  // namespace pb::kit
