// Checks that keep hostile web pages away from the helper. Any site the user
// visits can make the browser send requests to 127.0.0.1: a form post from a
// foreign page (cross-site request forgery), or a page on a name that the
// attacker later points at 127.0.0.1 (DNS rebinding), which then reads our
// answers as if they were its own. And a render, which the plugin writes, must
// not act as a page of our origin when opened on its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "front/http/request.h"
#include "front/http/response.h"

namespace pb {

// True when `host` (a Host value: name or address, optional ":port") names
// this machine in a way no outside DNS can redirect: an IPv4 dotted quad, a
// bracketed IPv6 literal, "localhost" or a name ending in ".localhost"
// (letters in any case), followed by nothing or ':' and digits.
bool hostAllowed(std::string_view host);

// The request's host passes hostAllowed; an HTTP/1.0 request that sent no
// Host at all passes too.
bool requestHostAllowed(const http::Request& r);

// Wraps the whole route table: a request failing requestHostAllowed answers 403
// "host not allowed" in the error form, and logs "request refused: host H not
// allowed", before anything else (routing and its redirects included) sees it.
http::Handler refuseForeignHosts(http::Handler inner);

// Sets Content-Security-Policy "sandbox" and calls `inner`: a file served
// under it (an SVG, a text sniffed as HTML) opened on its own runs no script in
// our origin, while images shown by the page are unaffected. Every answer of
// `inner` carries it, errors and redirects included.
http::Handler sandboxed(http::Handler inner);

// Why a state-changing request is refused as coming from a foreign page.
enum class CrossSite {
  none,       // no sign of a foreign page
  origin,     // Origin present and not our own
  fetchSite,  // Sec-Fetch-Site present and neither "same-origin" nor "none"
};

// Our own origins are exactly "http://127.0.0.1:PORT" and "http://localhost:PORT"
// with `port` the bound port; requests without Origin and Sec-Fetch-Site (not
// sent by a browser) pass. `offending` receives the refused header's value.
CrossSite crossSiteReason(const http::Request& r, uint16_t port, std::string_view& offending);

}  // namespace pb
