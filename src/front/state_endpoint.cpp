#include "front/state_endpoint.h"

#include <pagebridge/base/clock.h>
#include <pagebridge/base/read_file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "exchange/shared_open.h"
#include "front/files/held_files.h"

namespace pb {
namespace {

constexpr std::string_view kStartingState = "{\"version\":0,\"phase\":\"starting\"}";

// Reads the regular file at `path` whole into `out` and closes it. `info`,
// when given, receives the file's metadata.
bool readRegularFile(const std::string& path, std::string& out, struct stat* info = nullptr) {
  Result<OpenRegularFile> file = openSharedRegularFile(path);
  if (!file) return false;
  const int fd = file.value().fd;
  const bool described = info == nullptr || ::fstat(fd, info) == 0;
  Result<std::string> bytes = readToEnd(file.value(), path);
  ::close(fd);
  if (!described || !bytes) return false;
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
    const size_t slash = statePath.rfind('/');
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
  struct stat st {};
  StateSnapshot snap;
  if (!readRegularFile(statePath, snap.body, &st)) {
    snap.body = kStartingState;
    return snap;
  }
  snap.fromFile = true;
  snap.device = st.st_dev;
  snap.inode = st.st_ino;
  snap.size = st.st_size;
  snap.modifiedNanos = st.st_mtim.tv_sec * kNanosPerSecond + st.st_mtim.tv_nsec;
  snap.changedNanos = st.st_ctim.tv_sec * kNanosPerSecond + st.st_ctim.tv_nsec;
  return snap;
}

bool StateSnapshot::sameAs(const StateSnapshot& o) const {
  return fromFile == o.fromFile && device == o.device && inode == o.inode && size == o.size &&
         modifiedNanos == o.modifiedNanos && changedNanos == o.changedNanos && body == o.body;
}

}  // namespace pb
