// The helper's standard error, as the plugin sees it: the helper writes its
// log to a pipe, and a thread of the kit's own passes each line on to the
// plugin's standard error (or a log descriptor) at once, so the helper never
// waits on its log, and keeps the last lines to explain a failed start.
#pragma once

#include <pagebridge/base/inbound_pipe.h>
#include <pagebridge/result.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pb::kit {

// How many of the helper's last lines are kept.
inline constexpr size_t kHelperLinesKept = 20;
// A line longer than this is passed on (and kept) in pieces of this size.
inline constexpr size_t kHelperLineBytes = 8192;

// `message`, then "; helper said: " and `lines` joined with " | "; `message`
// alone when there are none.
std::string withHelperLines(std::string message, const std::vector<std::string>& lines);

class HelperLog {
 public:
  // Lines go to `forwardFd`; -1: the plugin's standard error.
  explicit HelperLog(int forwardFd = -1);
  ~HelperLog();  // finish()
  HelperLog(const HelperLog&) = delete;
  HelperLog& operator=(const HelperLog&) = delete;

  // Makes the pipe and starts the reading thread (which blocks every signal).
  // Returns the pipe's write end (close-on-exec) for the child's standard error.
  Result<int> start();
  // Closes this process's copy of the write end, once the child holds its own.
  void closeWriteEnd();
  // Call once the helper has been reaped: reads what it left in the pipe
  // without waiting, then ends the thread. Idempotent.
  void finish();

  // The last kHelperLinesKept lines, oldest first, without their newlines.
  std::vector<std::string> lastLines() const;

 private:
  void loop();
  // Takes every complete line (and, at the end, what is left) out of `pending_`.
  void takeLines(bool atEnd);
  void keep(std::string line);

  int forwardFd_;
  InboundPipe pipe_;  // finish() asks the reading thread to drain it and end
  std::string pending_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::thread thread_;
};

}  // namespace pb::kit
