#include "support/recorder.h"

namespace pb::testing {

http::Request makeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  if (q != std::string::npos) {
    r.hasQuery = true;
    r.query = target.substr(q + 1);
    target.resize(q);
  }
  r.path = target;  // tests pass targets without escapes
  r.host = "127.0.0.1";
  r.headers.set("Host", "127.0.0.1");
  return r;
}

}  // namespace pb::testing
