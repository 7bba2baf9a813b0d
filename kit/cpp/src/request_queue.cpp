/*
 * Finds request files in the shared folder, puts them in order and hands each parsed request to a
 * callback before removing its file. take() lists the files by the names parseRequestName accepts,
 * then parseRequest checks each content against its name. discardAll() drops leftovers unread and
 * notes in undroppable_ those it could not remove. The next take() that can list the folder moves
 * these into reported_, whose files are skipped from then on.
 */
#include <pagebridge/base/error_kind.h>
#include <pagebridge/base/remove_file.h>
#include <pagebridge/contract.h>
#include <pagebridge/flat_json.h>
#include <pagebridge/request_queue.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <tuple>
#include <vector>

#include "file_io.h"

namespace pb::kit {
namespace {

bool consume(std::string_view& sv, std::string_view prefix) {
  if (!sv.starts_with(prefix)) return false;
  sv.remove_prefix(prefix.size());
  return true;
}

// Leading ASCII digits of `sv`, consumed.
std::string_view takeDigits(std::string_view& sv) {
  size_t n = 0;
  while (n < sv.size() && sv[n] >= '0' && sv[n] <= '9') ++n;
  std::string_view digits = sv.substr(0, n);
  sv.remove_prefix(n);
  return digits;
}

template <class T>
bool wholeNumber(std::string_view text, T& out) {
  // A number too large for T shows in ec, trailing characters show in end; both must be checked.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Request files can hold a whole query (the helper's header limit is 1 MiB).
constexpr size_t kMaxRequestBytes = 4 << 20;

struct Listed {
  RequestName name;
  std::string fileName;
};

Result<std::vector<Listed>> listRequests(const std::string& ipcDir) {
  Result<std::vector<FolderEntry>> entries = listFolder(ipcDir);
  if (!entries) return entries.error();
  std::vector<Listed> found;
  for (FolderEntry& e : entries.value()) {
    // The parsed name holds its own copy of the id, so the file name can be moved away after
    // parsing.
    if (auto parsed = parseRequestName(e.name)) found.push_back({std::move(*parsed), std::move(e.name)});
  }
  // Numbers are compared, not text, so 1000000 comes after 999999. The file name settles ties
  // between names such as 1-000001 and 1-0000001, which parse to equal numbers.
  std::sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
    return std::tie(a.name.seq, a.name.nanos, a.fileName) < std::tie(b.name.seq, b.name.nanos, b.fileName);
  });
  return found;
}

}  // namespace

// "req-5-000009.json" gives nanos 5, seq 9 and id "5-000009".
std::optional<RequestName> parseRequestName(std::string_view fileName) {
  std::string_view sv = fileName;
  if (!consume(sv, kRequestPrefix)) return std::nullopt;
  std::string_view idText = sv;
  bool negative = consume(sv, "-");
  std::string_view nanosDigits = takeDigits(sv);
  if (nanosDigits.empty() || !consume(sv, "-")) return std::nullopt;
  std::string_view seqDigits = takeDigits(sv);
  // The digit count is a minimum, so longer sequence numbers still parse. The rest must equal the
  // suffix exactly, which refuses a file still being written as "req-5-000009.json.tmp".
  if (seqDigits.size() < kRequestSeqDigits || sv != kRequestSuffix) return std::nullopt;
  RequestName name;
  if (!wholeNumber(nanosDigits, name.nanos) || !wholeNumber(seqDigits, name.seq)) return std::nullopt;
  if (negative) name.nanos = -name.nanos;
  // Only the suffix is left in sv, so its length tells where the id ends. A minus sign stays part
  // of the id.
  name.id = std::string(idText.substr(0, idText.size() - sv.size()));
  return name;
}

Result<Request> parseRequest(const RequestName& name, std::string_view bytes) {
  Result<FlatObject> object = parseFlatObject(bytes);
  if (!object) return object.error();
  Request r;
  r.seq = name.seq;
  for (auto& [key, value] : object.value()) {
    // One value that is not a text refuses the whole request; nothing is converted.
    if (!value.isText) return Error{"member " + key + " is not a text", 0};
    if (key == kRequestIdKey) {
      r.id = value.text;
    } else if (key == kRequestActionKey) {
      r.action = value.text;
    } else {
      r.params.emplace(key, value.text);
    }
  }
  // This also catches a missing id: r.id is then empty, while an id from a parsed name never is.
  if (r.id != name.id) return Error{"id \"" + r.id + "\" does not match the file name", 0};
  if (r.action.empty()) return Error{"no action", 0};
  return r;
}

RequestQueue::RequestQueue(std::string ipcDir) : ipcDir_(std::move(ipcDir)) {}

// Returns how many requests went to handle; files that only caused a problem are not counted. A
// request is handled before its file is removed, so a process that dies in between leaves the file
// to be found again.
Result<size_t> RequestQueue::take(const std::function<void(const Request&)>& handle,
                                  const std::function<void(const RequestProblem&)>& problem) {
  Result<std::vector<Listed>> listed = listRequests(ipcDir_);
  if (!listed) return listed.error();
  // Leftovers that could not be dropped at start: reported here, once, and never handled.
  for (auto& [fileName, error] : undroppable_) {
    // Entered before the loop below, which may meet the same file in this very pass.
    reported_.insert(fileName);
    problem({fileName, std::move(error)});
  }
  undroppable_.clear();
  size_t handled = 0;
  for (Listed& l : listed.value()) {
    // Reported once already: unreadable, or handled but not removable.
    if (reported_.count(l.fileName) != 0) continue;
    std::string path = childPath(ipcDir_, l.fileName);
    Result<std::string> bytes = readWholeFileAtMost(path, kMaxRequestBytes);
    if (!bytes) {
      // Gone already: another reader took it, nothing to say.
      if (isMissing(bytes.error().code)) continue;
      // An unreadable file stays in the folder; this entry stops later calls from reporting it
      // again.
      reported_.insert(l.fileName);
      problem({l.fileName, bytes.error()});
      continue;
    }
    Result<Request> request = parseRequest(l.name, bytes.value());
    if (request) {
      request.value().fileName = l.fileName;
      handle(request.value());
      ++handled;
    } else {
      problem({l.fileName, request.error()});
    }
    // Malformed requests are removed as well, so they are reported once. If removal fails, the
    // entry in reported_ keeps a request already handled from being handled twice.
    if (Status removed = removeFile(path); !removed && !isMissing(removed.error().code)) {
      reported_.insert(l.fileName);
      problem({l.fileName, removed.error()});
    }
  }
  return handled;
}

// A file that vanishes between listing and removal is neither counted nor noted.
Result<size_t> RequestQueue::discardAll() {
  Result<std::vector<Listed>> listed = listRequests(ipcDir_);
  if (!listed) return listed.error();
  size_t removed = 0;
  for (const Listed& l : listed.value()) {
    std::string path = childPath(ipcDir_, l.fileName);
    if (Status gone = removeFile(path)) {
      ++removed;
    } else if (!isMissing(gone.error().code)) {
      // A folder planted at the name, say: the plugin carries on without it.
      undroppable_.emplace(l.fileName, gone.error());
    }
  }
  return removed;
}

}  // namespace pb::kit
