/*
 * Judges whether the helper still makes progress: a count is accepted only under the expected pid,
 * and the watch remembers when it last changed.
 */
#include <pagebridge/alive_watch.h>
#include <pagebridge/contract.h>
#include <pagebridge/flat_json.h>

namespace pb::kit {

std::optional<int64_t> aliveCount(std::string_view bytes, int64_t pid) {
  Result<FlatObject> object = parseFlatObject(bytes);
  if (!object) return std::nullopt;
  std::optional<int64_t> filePid = intMember(object.value(), std::string(kPidKey));
  if (!filePid || *filePid != pid) return std::nullopt;
  return intMember(object.value(), std::string(kCountKey));
}

AliveWatch::AliveWatch(int64_t stallNanos, int64_t startNanos)
    : stallNanos_(stallNanos), lastMoved_(startNanos) {}

// A missing count leaves the timer running; a different one, even lower, restarts it.
bool AliveWatch::observe(std::optional<int64_t> count, int64_t nowNanos) {
  if (count && count != lastCount_) {
    lastCount_ = count;
    lastMoved_ = nowNanos;
  }
  return nowNanos - lastMoved_ <= stallNanos_;
}

}  // namespace pb::kit
