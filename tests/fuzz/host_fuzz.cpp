// Fuzzes the Host check: any bytes are judged without a crash; letters count
// without case; and no name placed under an outside domain ever passes, so a
// name that outside DNS controls cannot reach the endpoints.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "front/request_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string host(reinterpret_cast<const char*>(data), size);
  const bool allowed = pb::hostAllowed(host);

  std::string folded = host;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (pb::hostAllowed(folded) != allowed) abort();

  if (pb::hostAllowed(host + ".evil.com") || pb::hostAllowed(host + ".evil.com:9423")) abort();
  return 0;
}
