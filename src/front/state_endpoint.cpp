#include "front/state_endpoint.h"

#include <pagebridge/base/path.h>
#include <pagebridge/base/read_file.h>
#include <pagebridge/base/shared_open.h>

#include <string>
#include <string_view>

#include "front/files/held_files.h"

namespace pb {
namespace {

constexpr std::string_view kStartingState = "{\"version\":0,\"phase\":\"starting\"}";

// Reads the regular file at `path` whole into `out` and closes it. `info`,
// when given, receives the file's metadata as it was opened.
bool readRegularFile(const std::string& path, std::string& out, FileInfo* info = nullptr) {
  Result<OpenRegularFile> file = openSharedRegularFile(path);
  if (!file) return false;
  if (info != nullptr) *info = file.value().info;
  Result<std::string> bytes = readToEnd(file.value(), path);
  file.value().file.close();
  if (!bytes) return false;
  out = std::move(bytes.value());
  return true;
}

}  // namespace

void handleState(http::ResponseWriter& w, const http::Request& /*r*/, const std::string& statePath,
                 HeldFiles* held) {
  http::Headers& h = w.header();
  h.set("Cache-Control", "no-store");
  h.set("Content-Type", "application/json");
  if (std::shared_ptr<const HeldFile> copy = held ? held->find(statePath) : nullptr) {
    w.writeHeader(200);
    if (!copy->bytes.empty()) w.write(copy->bytes);
    return;
  }
  std::string state;
  const bool read = readRegularFile(statePath, state);
  // The state file stands directly in the shared folder, the root it is held from.
  if (read && held && state.size() <= kHeldFileMaxBytes) {
    const size_t slash = lastSeparator(statePath);
    held->hold(statePath, slash == std::string::npos ? 0 : slash);
  }
  w.writeHeader(200);
  if (!read) {
    w.write(kStartingState);
  } else if (!state.empty()) {
    // The answer takes the bytes over: a large state is held once while it goes out.
    w.writeBuffer(std::move(state));
  }
}

StateSnapshot currentState(const std::string& statePath) {
  FileInfo info;
  StateSnapshot snap;
  if (!readRegularFile(statePath, snap.body, &info)) {
    snap.body = kStartingState;
    return snap;
  }
  snap.fromFile = true;
  snap.device = info.device;
  snap.inode = info.fileId;
  snap.size = info.size;
  snap.modifiedNanos = info.modifiedNanos;
  snap.changedNanos = info.changedNanos;
  return snap;
}

bool StateSnapshot::sameAs(const StateSnapshot& o) const {
  return fromFile == o.fromFile && device == o.device && inode == o.inode && size == o.size &&
         modifiedNanos == o.modifiedNanos && changedNanos == o.changedNanos && body == o.body;
}

}  // namespace pb
