#include "front/cache_wrappers.h"

#include <memory>
#include <utility>
#include <vector>

namespace pb {
namespace {

constexpr std::string_view kForever = "public, max-age=31536000, immutable";

// Passes everything through, but an error status goes out with Cache-Control
// "no-store": a render asked for a moment before it is written must not stay
// a cached 404 for a year.
class NoStoreOnError final : public http::ResponseWriter {
 public:
  explicit NoStoreOnError(http::ResponseWriter& w) : w_(w) {}

  http::Headers& header() override { return w_.header(); }
  void writeHeader(int status) override {
    if (!started_ && status >= 400) w_.header().set("Cache-Control", "no-store");
    started_ = true;
    w_.writeHeader(status);
  }
  bool write(std::string_view bytes) override {
    started_ = true;
    return w_.write(bytes);
  }
  bool writeBuffer(std::string&& bytes) override {
    started_ = true;
    return w_.writeBuffer(std::move(bytes));
  }
  bool writeShared(std::shared_ptr<const std::string> bytes) override {
    started_ = true;
    return w_.writeShared(std::move(bytes));
  }
  bool sendFile(int fd, int64_t offset, int64_t count) override {
    started_ = true;
    return w_.sendFile(fd, offset, count);
  }
  void closeFile(int fd) override { w_.closeFile(fd); }
  void stream(std::shared_ptr<http::StreamSource> source) override {
    started_ = true;
    w_.stream(std::move(source));
  }

 private:
  http::ResponseWriter& w_;
  bool started_ = false;
};

// A request larger than this is copied afresh rather than into a scratch
// request, which would otherwise keep its capacity for good.
constexpr size_t kScratchRequestBytes = 16384;

// The bytes a copy of `r` takes, near enough.
size_t requestBytes(const http::Request& r) {
  size_t n = r.target.size() + r.path.size() + r.rawPath.size() + r.host.size();
  for (const http::HeaderField& f : r.headers.fields()) n += f.name.size() + f.value.size();
  return n;
}

// Requests to copy into, one per depth of stripPrefix calls on this thread, so
// that stripping reuses the capacity of the previous request's strings instead
// of allocating them again.
struct ScratchRequests {
  std::vector<std::unique_ptr<http::Request>> byDepth;
  size_t depth = 0;
};

// Holds the scratch request of the current depth while it is in use.
class ScratchRequest {
 public:
  ScratchRequest() : pool_(pool()) {
    if (pool_.depth == pool_.byDepth.size()) pool_.byDepth.push_back(std::make_unique<http::Request>());
    request_ = pool_.byDepth[pool_.depth++].get();
  }
  ~ScratchRequest() { --pool_.depth; }
  ScratchRequest(const ScratchRequest&) = delete;
  ScratchRequest& operator=(const ScratchRequest&) = delete;

  http::Request& get() { return *request_; }

 private:
  static ScratchRequests& pool() {
    thread_local ScratchRequests requests;
    return requests;
  }

  ScratchRequests& pool_;
  http::Request* request_;
};

void strip(http::Request& r, size_t prefixLength) {
  r.path.erase(0, prefixLength);
  if (!r.rawPath.empty()) r.rawPath.erase(0, prefixLength);
}

}  // namespace

http::Handler noCache(http::Handler inner) {
  return [inner = std::move(inner)](http::ResponseWriter& w, const http::Request& r) {
    w.header().set("Cache-Control", "no-cache");
    inner(w, r);
  };
}

http::Handler cacheForever(http::Handler inner) {
  return [inner = std::move(inner)](http::ResponseWriter& w, const http::Request& r) {
    w.header().set("Cache-Control", kForever);
    NoStoreOnError guarded(w);
    inner(guarded, r);
  };
}

http::Handler stripPrefix(std::string prefix, http::Handler inner) {
  return [prefix = std::move(prefix), inner = std::move(inner)](http::ResponseWriter& w,
                                                                const http::Request& r) {
    if (!r.path.starts_with(prefix) || (!r.rawPath.empty() && !r.rawPath.starts_with(prefix))) {
      http::httpError(w, "404 page not found", 404);
      return;
    }
    if (requestBytes(r) > kScratchRequestBytes) {
      http::Request stripped = r;
      strip(stripped, prefix.size());
      inner(w, stripped);
      return;
    }
    ScratchRequest scratch;
    http::Request& stripped = scratch.get();
    stripped = r;
    strip(stripped, prefix.size());
    inner(w, stripped);
  };
}

}  // namespace pb
