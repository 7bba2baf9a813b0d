#include <fcntl.h>
#include <pagebridge/helper_log.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "file_io.h"

namespace pb::kit {
namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the plugin's standard error is gone: the lines are still kept
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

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
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{"pipe: " + systemReason(errno), errno};
  readFd_ = fds[0];
  writeFd_ = fds[1];
  // Only this end: the helper's writes block as they would on any log.
  ::fcntl(readFd_, F_SETFL, ::fcntl(readFd_, F_GETFL) | O_NONBLOCK);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    int err = errno;
    closeFd(readFd_);
    closeFd(writeFd_);
    return Error{"eventfd: " + systemReason(err), err};
  }
  // The plugin's own threads take its signals.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread([this] { loop(); });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return writeFd_;
}

void HelperLog::closeWriteEnd() {
  closeFd(writeFd_);
}

void HelperLog::finish() {
  closeWriteEnd();
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t w = ::write(stopFd_, &one, sizeof one);
    (void)w;
    thread_.join();
  }
  closeFd(readFd_);
  closeFd(stopFd_);
}

std::vector<std::string> HelperLog::lastLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {lines_.begin(), lines_.end()};
}

void HelperLog::loop() {
  pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  char buf[65536];
  bool draining = false;
  while (true) {
    ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      takeLines(false);
      continue;
    }
    if (n == 0) break;  // every writer has closed the pipe
    if (errno == EINTR) continue;
    if (errno != EAGAIN || draining) break;
    if (::poll(fds, 2, -1) < 0) continue;
    // The helper has been reaped: what it wrote is all in the pipe already.
    if (fds[1].revents & POLLIN) draining = true;
  }
  takeLines(true);
}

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
  for (size_t at = 0; at < line.size() || at == 0; at += kHelperLineBytes) {
    std::string piece = line.substr(at, kHelperLineBytes);
    writeAll(forwardFd_, piece + "\n");
    if (piece.empty()) break;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(piece));
    if (lines_.size() > kHelperLinesKept) lines_.pop_front();
  }
}

}  // namespace pb::kit
