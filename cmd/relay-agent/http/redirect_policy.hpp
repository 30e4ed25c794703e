#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/relay-agent/http/http_client.hpp"
#include "cmd/relay-agent/http/http_transport.hpp"
#include "cmd/relay-agent/http/url.hpp"

namespace agent {

/// A chain of redirects holds at most this many requests.
inline constexpr int kMaxRequests = 10;

/// One request of a chain as it goes out.
struct Hop {
  int number = 1;      // 1 for the caller's own request, then counting the redirects followed
  std::string method;  // a "POST" sends the request's body (possibly empty), a "GET" none
  Url url;
  std::optional<std::string> referer;
  bool keepsSecrets = true;  // the secret headers still go along
};

/// The first request of the chain: the caller's method and URL, no Referer.
Hop firstHop(const HttpRequest& request);

/// The location to follow when a response is a redirect (301, 302, 303, 307 or 308 with a
/// non-empty `Location`), as written; nullopt when the response is final.
std::optional<std::string> redirectLocation(int status, const HttpHeaders& headers);

/// Whether the secret headers of a request to `first` may go to `next`: only on the same host
/// name, and never from https to anything else, where anyone on the path could read them.
bool secretsMayFollow(const Url& first, const Url& next);

/// The request that follows `hop` after a redirect with `status` to `location`: the location
/// resolved against the hop's URL (user information of a relative location kept); 307 and 308
/// repeat the method and body, the others become a GET without body; the Referer is the hop's
/// URL without user information, except from https to http; the secret headers stay only while
/// `secretsMayFollow(first, next)` has held for every request. Error: "stopped after 10
/// redirects" when `hop` was the 10th request, or `failed to parse Location header "<location>":
/// <parser's text>` (passwords shown as "***").
std::expected<Hop, std::string> nextHop(const HttpRequest& request, const Hop& hop, int status,
                                        std::string_view location);

/// Every header field of `hop`, in the order it goes out: `Host`, `User-Agent`,
/// `Content-Length` (POST only), then ordered by name (case ignored, ties as given) the
/// request's own headers (the secret ones only while `hop.keepsSecrets`), `Authorization`
/// (Basic, from the URL's user information) and `Referer`.
HttpHeaders hopHeaders(const HttpRequest& request, const Hop& hop);

}  // namespace agent
