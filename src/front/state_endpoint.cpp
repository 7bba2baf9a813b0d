#include "front/state_endpoint.h"

#include <optional>
#include <string>
#include <string_view>

#include "front/http/file_closer.h"
#include "process/read_file.h"

namespace pb {
namespace {

constexpr std::string_view kStartingState = "{\"version\":0,\"phase\":\"starting\"}";

// The bytes of the regular file at `path`, or nullopt.
std::optional<std::string> readState(const std::string& path) {
  Result<OpenRegularFile> file = openRegularFile(path);
  if (!file) return std::nullopt;
  Result<std::string> bytes = readToEnd(file.value(), path);
  http::closeFile(file.value().fd);
  if (!bytes) return std::nullopt;
  return std::move(bytes.value());
}

}  // namespace

void handleState(http::ResponseWriter& w, const http::Request& /*r*/, const std::string& statePath) {
  http::Headers& h = w.header();
  h.set("Cache-Control", "no-store");
  h.set("Content-Type", "application/json");
  const std::optional<std::string> state = readState(statePath);
  const std::string_view body = state ? std::string_view(*state) : kStartingState;
  w.writeHeader(200);
  if (!body.empty()) w.write(body);
}

}  // namespace pb
