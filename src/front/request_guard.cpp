/*
 * Decides from a request's host and browser headers whether it may go on. refuseForeignHosts asks
 * requestHostAllowed before its inner handler runs, and that passes the host values to
 * hostAllowed, which judges the text alone and looks no name up. crossSiteReason is a separate
 * check that its caller makes with the bound port.
 */
#include "front/request_guard.h"

#include <pagebridge/base/ip_address.h>

#include <charconv>
#include <utility>

#include "process/log.h"

namespace pb {
namespace {

// Cuts the prefix off `sv` only on a match; after a mismatch `sv` is unchanged, which lets
// isOwnOrigin try a second host name on the same text.
bool consume(std::string_view& sv, std::string_view prefix) {
  if (sv.substr(0, prefix.size()) != prefix) return false;
  sv.remove_prefix(prefix.size());
  return true;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` equals `lowerWord` with ASCII letters compared without case.
bool equalsFolded(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lowerWord[i]) return false;
  }
  return true;
}

// port = *DIGIT (RFC 3986), after its ':'.
bool isPortSuffix(std::string_view rest) {
  if (rest.empty()) return true;
  if (!consume(rest, ":")) return false;
  for (char c : rest) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet, each 0 to 255 in 1 to 3 digits.
bool isIpv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && !consume(s, ".")) return false;
    size_t len = 0;
    unsigned value = 0;
    // Three digits at most keep `value` below 1000. A fourth, as in "1270.0.0.1", stays in `s` and
    // fails the '.' expected next, or the final empty check after the last part.
    for (; len < s.size() && len < 3 && isDigit(s[len]); ++len)
      value = value * 10 + static_cast<unsigned>(s[len] - '0');
    if (len == 0 || value > 255) return false;
    s.remove_prefix(len);
  }
  return s.empty();
}

// "localhost" and its subdomains never leave the machine (RFC 6761).
bool isLocalhostName(std::string_view name) {
  constexpr std::string_view suffix = ".localhost";
  if (equalsFolded(name, "localhost")) return true;
  // The suffix includes its dot, so "notlocalhost" fails, and the strict '>' refuses a bare
  // ".localhost".
  return name.size() > suffix.size() && equalsFolded(name.substr(name.size() - suffix.size()), suffix);
}

// "http://HOST:PORT" for our own HOST; a browser leaves out the default port 80.
bool isOwnOrigin(std::string_view origin, uint16_t port) {
  if (!consume(origin, "http://")) return false;
  if (!consume(origin, "127.0.0.1") && !consume(origin, "localhost")) return false;
  if (origin.empty()) return port == 80;
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  (void)ec;
  // The port is compared as text and must end the origin: for port 8080, ":8080" passes while
  // ":08080" and ":8080/" do not.
  return consume(origin, ":") && origin == std::string_view(digits, static_cast<size_t>(end - digits));
}

}  // namespace

bool hostAllowed(std::string_view host) {
  if (consume(host, "[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    return isIpv6Text(host.substr(0, close)) && isPortSuffix(host.substr(close + 1));
  }
  // An IPv6 address without brackets is refused here: "::1" splits at its first colon into an
  // empty name, which is neither IPv4 nor localhost.
  size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  return isPortSuffix(rest) && (isIpv4(name) || isLocalhostName(name));
}

bool requestHostAllowed(const http::Request& r) {
  // The field must be absent, not just empty: an HTTP/1.0 request with an empty Host goes on to
  // hostAllowed, which refuses the empty name.
  if (r.versionMinor == 0 && r.host.empty() && !r.headers.has("Host")) return true;
  if (!hostAllowed(r.host)) return false;
  // An absolute target's authority stands in r.host; the Host field must pass as well.
  for (const http::HeaderField& f : r.headers.fields()) {
    if (f.name == "Host" && f.value != r.host && !hostAllowed(f.value)) return false;
  }
  return true;
}

http::Handler refuseForeignHosts(http::Handler inner) {
  return [inner = std::move(inner)](http::ResponseWriter& w, const http::Request& r) {
    if (requestHostAllowed(r)) {
      inner(w, r);
      return;
    }
    logf("request refused: host %s not allowed", escapeControl(r.host).c_str());
    http::httpError(w, "host not allowed", 403);
  };
}

http::Handler sandboxed(http::Handler inner) {
  return [inner = std::move(inner)](http::ResponseWriter& w, const http::Request& r) {
    // Set before `inner` runs, because once the handler has sent its head a header can no longer
    // be added.
    w.header().set("Content-Security-Policy", "sandbox");
    inner(w, r);
  };
}

CrossSite crossSiteReason(const http::Request& r, uint16_t port, std::string_view& offending) {
  // Goes through every field, so a repeated Origin is checked each time, and the first refused
  // field decides the reason. "null", which browsers send for a sandboxed document, counts as
  // foreign. `offending` views the field's value, so it must not outlive the request, and it is
  // left untouched when nothing is refused.
  for (const http::HeaderField& f : r.headers.fields()) {
    if (f.name == "Origin" && !isOwnOrigin(f.value, port)) {
      offending = f.value;
      return CrossSite::origin;
    }
    if (f.name == "Sec-Fetch-Site" && f.value != "same-origin" && f.value != "none") {
      offending = f.value;
      return CrossSite::fetchSite;
    }
  }
  return CrossSite::none;
}

}  // namespace pb
