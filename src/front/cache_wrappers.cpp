#include "front/cache_wrappers.h"

#include <utility>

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
  bool sendFile(int fd, int64_t offset, int64_t count) override {
    started_ = true;
    return w_.sendFile(fd, offset, count);
  }

 private:
  http::ResponseWriter& w_;
  bool started_ = false;
};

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
  return [prefix = std::move(prefix), inner = std::move(inner)](http::ResponseWriter& w, const http::Request& r) {
    if (!r.path.starts_with(prefix) || (!r.rawPath.empty() && !r.rawPath.starts_with(prefix))) {
      http::httpError(w, "404 page not found", 404);
      return;
    }
    http::Request stripped = r;
    stripped.path.erase(0, prefix.size());
    if (!stripped.rawPath.empty()) stripped.rawPath.erase(0, prefix.size());
    inner(w, stripped);
  };
}

}  // namespace pb
