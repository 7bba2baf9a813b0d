// Request file names from the shared folder's listing: a name that parses is
// exactly "req-" + id + ".json", and its id formats back from its numbers.
#include <pagebridge/request_queue.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::optional<pb::kit::RequestName> parsed = pb::kit::parseRequestName(name);
  if (!parsed) return 0;
  if (name != "req-" + parsed->id + ".json") std::abort();
  if (name.ends_with(".tmp")) std::abort();
  // The sequence part has at least six digits and may carry leading zeros.
  size_t dash = parsed->id.rfind('-');
  std::string_view seqText = std::string_view(parsed->id).substr(dash + 1);
  if (seqText.size() < 6) std::abort();
  std::string seq = std::to_string(parsed->seq);
  if (seqText.size() < seq.size() || seqText.substr(seqText.size() - seq.size()) != seq) std::abort();
  for (char c : seqText.substr(0, seqText.size() - seq.size())) {
    if (c != '0') std::abort();
  }
  return 0;
}
