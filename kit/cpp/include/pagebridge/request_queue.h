// Taking the page's actions: the helper writes one request file per action,
// "req-<ns>-<seq>.json", into the shared folder. The plugin takes them in the
// order of their sequence numbers, handles each and removes it.
#pragma once

#include <pagebridge/result.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pb::kit {

// The parts of a request file's name.
struct RequestName {
  int64_t nanos = 0;  // when the helper accepted it, ns since the epoch
  uint64_t seq = 0;   // the helper's sequence number, from 1
  std::string id;     // "<nanos>-<seq>" as written in the name

  bool operator==(const RequestName&) const = default;
};

// Parses "req-" [ "-" ] 1*DIGIT "-" 6*DIGIT ".json"; anything else (a ".tmp"
// name included) is no request file.
std::optional<RequestName> parseRequestName(std::string_view fileName);

// One action from the page.
struct Request {
  uint64_t seq = 0;
  std::string id;                             // the request id
  std::string action;                         // the action type ("set-gain")
  std::map<std::string, std::string> params;  // the remaining query members ("value")
  std::string fileName;
};

// Builds a Request from a request file's bytes: a flat object of texts whose
// "id" equals the id in its name and whose "action" is not empty.
Result<Request> parseRequest(const RequestName& name, std::string_view bytes);

// A request file that could not be taken, and why.
struct RequestProblem {
  std::string fileName;
  Error error;
};

// The request files of one shared folder. Not thread-safe: one caller.
class RequestQueue {
 public:
  explicit RequestQueue(std::string ipcDir);

  // Handles every request file present now, in ascending sequence number (then
  // time, then name). Each is removed after `handle` returns. A file that
  // cannot be parsed is removed and reported through `problem`; one that cannot
  // be read or removed is reported once and left alone. Returns the number
  // handled, or the error of reading the folder.
  Result<size_t> take(const std::function<void(const Request&)>& handle,
                      const std::function<void(const RequestProblem&)>& problem);

  // Removes every request file present (those left by an earlier run) and
  // returns how many, or the error of reading the folder. One that cannot be
  // removed (a folder under the name) is reported by the next take(), once,
  // and never handled.
  Result<size_t> discardAll();

 private:
  std::string ipcDir_;
  std::set<std::string> reported_;            // names already reported as unreadable
  std::map<std::string, Error> undroppable_;  // left by discardAll, to be reported
};

}  // namespace pb::kit
