// Path-pattern routing: cleans the request path (redirecting to the clean form),
// then hands the request to the handler of the most specific pattern. A pattern
// ending in a slash ("/renders/") covers its whole subtree, any other
// ("/state") that one path only; "/" covers everything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "front/http/response.h"

namespace pb::http {

class Router {
 public:
  // `pattern` begins with a slash; its segments are compared with the
  // request's percent-decoded path segments.
  void handle(std::string_view pattern, Handler handler);

  // Routes one request. Answers itself with a 301 to the clean path, a 301 to
  // the subtree of a path given without its trailing slash, 400 for the target
  // "*", and 404 when no pattern matches.
  void serve(ResponseWriter& w, const Request& r) const;

 private:
  struct Route {
    std::vector<std::string> segments;  // literal, decoded
    bool subtree = false;
    Handler handler;
  };
  const Route* match(std::string_view escapedPath, bool* exact) const;
  // Whether some pattern could match a path of `slashes` slashes once one more
  // is added: only then can a path need the redirect to its subtree.
  bool slashMayMatch(size_t slashes) const;

  std::vector<Route> routes_;
};

// The path cleaned lexically: "" becomes "/", a leading slash is added,
// repeated slashes, "." and ".." are resolved, and a trailing slash stays.
std::string cleanUrlPath(std::string_view path);

// Answers 301 to `target`: Location with bytes from 0x80 up as %xx, and for GET
// a short HTML body naming the target.
void redirectPermanently(ResponseWriter& w, const Request& r, std::string_view target);

}  // namespace pb::http
