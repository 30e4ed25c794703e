#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/relay-agent/http/url.hpp"

namespace agent {

/// Where the environment says requests go: the proxy for each scheme and the hosts that bypass
/// it.
struct ProxySettings {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  /// Reads the variables through `lookup` (getenv by default). An empty variable counts as unset,
  /// so an empty upper-case one gives way to its lower-case form.
  static ProxySettings fromEnvironment(
      const std::function<const char*(const char*)>& lookup = nullptr);
};

/// Whether a request to `url` goes through a proxy at all: never to "localhost" or a loopback
/// address, never to what the comma-separated `noProxy` names ("*", host names with their
/// subdomains, ".domain" and "*.domain" for subdomains only, IP addresses, CIDR ranges, each with
/// an optional ":port").
bool proxyApplies(const Url& url, std::string_view noProxy);

/// The proxy URL for `url` ("http://", "https://" or "socks5h://" with host, port and any user
/// information), or nullopt to go direct. A setting without a scheme is taken as "http://".
/// Error: `invalid proxy address "<setting>": <reason>` (password shown as "***") or
/// `proxyconnect: unsupported proxy scheme "<scheme>"`.
std::expected<std::optional<std::string>, std::string> chooseProxy(const ProxySettings& settings,
                                                                   const Url& url);

}  // namespace agent
