#include "front/action_endpoint.h"

#include <pagebridge/base/atomic_write.h>
#include <pagebridge/base/path.h>
#include <pagebridge/contract.h>

#include <atomic>
#include <map>

#include "exchange/json_writer.h"
#include "front/query.h"
#include "front/request_guard.h"
#include "process/log.h"

namespace pb {
namespace {

// Numbers accepted actions for the life of the process; the first gets 1.
std::atomic<uint64_t> requestSeq{0};

// How much of a request's JSON its log line shows.
constexpr size_t kLoggedJsonBytes = 1024;

// The start of `json` as the log shows it: escaped like other outside text, then
// cut to kLoggedJsonBytes. Escaping only grows text, so a few bytes past that
// much input decide it; the slack keeps a character split at the input's end
// out of the part that is shown.
std::string jsonForLog(std::string_view json) {
  return shortenForLog(escapeControl(json.substr(0, kLoggedJsonBytes + 4)), kLoggedJsonBytes);
}

// Answers 403 and logs one line saying why.
bool refuseCrossSite(http::ResponseWriter& w, const http::Request& r, const ActionConfig& config) {
  std::string_view offending;
  switch (crossSiteReason(r, config.port, offending)) {
    case CrossSite::none:
      return false;
    case CrossSite::origin:
      logf("action refused: origin %s not allowed", escapeControl(offending).c_str());
      break;
    case CrossSite::fetchSite:
      logf("action refused: Sec-Fetch-Site %s not allowed", escapeControl(offending).c_str());
      break;
  }
  http::httpError(w, "origin not allowed", 403);
  return true;
}

}  // namespace

void handleAction(http::ResponseWriter& w, const http::Request& r, const ActionConfig& config) {
  if (r.method != "POST") {
    http::httpError(w, "POST only", 405);
    return;
  }
  // After the method check: a foreign page's GET changes nothing, so only a POST is worth refusing.
  if (refuseCrossSite(w, r, config)) return;

  std::map<std::string, std::string> object;
  forEachQueryPair(r.query, [&](std::string& key, std::string& value) {
    object.try_emplace(std::move(key), std::move(value));  // the first value wins
  });
  auto typeIt = object.find("type");
  if (typeIt == object.end() || typeIt->second.empty()) {
    http::httpError(w, "missing type", 400);
    return;
  }

  const uint64_t seq = requestSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::string id = requestId(config.clock->wallNanos(), seq);

  // The "type" member becomes "action", replacing a query value of that name.
  auto node = object.extract(typeIt);
  node.key() = kRequestActionKey;
  object.erase(std::string(kRequestActionKey));
  const std::string& type = object.insert(std::move(node)).position->second;
  object.insert_or_assign(std::string(kRequestIdKey), id);

  const std::string json = encodeTextObject(object);
  const Status written = writeAtomically(joinPath(config.ipcDir, requestFileName(id)), json);
  // The type comes from outside: one action must stay one log line.
  const std::string shownType = escapeControl(type);
  if (!written) {
    logf("action %s: write failed: %s", shownType.c_str(), written.error().message.c_str());
    http::httpError(w, "write failed", 500);
    return;
  }
  logf("action %s %s", shownType.c_str(), jsonForLog(json).c_str());
  w.writeHeader(202);
}

}  // namespace pb
