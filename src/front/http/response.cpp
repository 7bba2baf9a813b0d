#include "front/http/response.h"

#include <string>

namespace pb::http {

void httpError(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.header();
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).append("\n");
  w.write(body);
}

}  // namespace pb::http
