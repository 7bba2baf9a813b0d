// Telling whether the helper still runs from its alive file: the helper rewrites
// helper-alive.json with a count one higher every second. A count that has not
// moved for longer than the allowed stall means the helper is hung or gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pb::kit {

// The count of an alive file's bytes {"count":N,"pid":P} when it belongs to
// process `pid`; nothing when the bytes are not such an object or name another.
std::optional<int64_t> aliveCount(std::string_view bytes, int64_t pid);

class AliveWatch {
 public:
  // Watching starts at monotonic time `startNanos` as if a count had just moved.
  AliveWatch(int64_t stallNanos, int64_t startNanos);

  // Takes one reading (nothing when the file was missing, unreadable or not
  // the helper's) made at monotonic time `nowNanos`; true while the count has
  // moved within the allowed stall (a stall of exactly that length still counts).
  bool observe(std::optional<int64_t> count, int64_t nowNanos);

  // Monotonic nanoseconds since the count last moved, as of `nowNanos`.
  int64_t stalledFor(int64_t nowNanos) const { return nowNanos - lastMoved_; }

 private:
  int64_t stallNanos_;
  int64_t lastMoved_;
  std::optional<int64_t> lastCount_;
};

}  // namespace pb::kit
