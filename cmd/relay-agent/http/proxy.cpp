#include "cmd/relay-agent/http/proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "internal/textutil/textutil.hpp"
#include "turn/wire/address.hpp"

namespace agent {
namespace {

// An IP address in 16 bytes, IPv4 as IPv4-mapped IPv6, read alike on every platform.
std::optional<std::array<unsigned char, 16>> parseIp(const std::string& text) {
  const auto ip = turn::parseIpText(text);
  if (!ip) {
    return std::nullopt;
  }
  return turn::ipKey(*ip);
}

bool isV4Mapped(const std::array<unsigned char, 16>& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const std::array<unsigned char, 16>& ip) {
  if (isV4Mapped(ip)) {
    return ip[12] == 127;
  }
  return std::all_of(ip.begin(), ip.begin() + 15, [](unsigned char b) { return b == 0; }) &&
         ip[15] == 1;
}

bool inNetwork(const std::array<unsigned char, 16>& ip, const std::string& cidr) {
  const auto slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  if (!net) {
    return false;
  }
  const std::string bitsText = cidr.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), textutil::isDigit)) {
    return false;
  }
  int bits = std::atoi(bitsText.c_str());
  const bool v4 = isV4Mapped(*net) && cidr.find(':') == std::string::npos;
  if (bits > (v4 ? 32 : 128)) {
    return false;
  }
  if (v4) {
    if (!isV4Mapped(ip)) {
      return false;
    }
    bits += 96;
  }
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((ip[i] & mask) != ((*net)[i] & mask)) {
      return false;
    }
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; nullopt when there is no port.
std::optional<std::pair<std::string, std::string>> splitHostPort(const std::string& s) {
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair(s.substr(1, close - 1), s.substr(close + 2));
  }
  const auto colon = s.find(':');
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) {
    return std::nullopt;
  }
  return std::pair(s.substr(0, colon), s.substr(colon + 1));
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment(
    const std::function<const char*(const char*)>& lookup) {
  auto get = [&](const char* name) -> std::string {
    const char* v = lookup ? lookup(name) : std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  auto either = [&](const char* upper, const char* lowerName) {
    std::string v = get(upper);
    return v.empty() ? get(lowerName) : v;
  };
  ProxySettings s;
  s.httpProxy = either("HTTP_PROXY", "http_proxy");
  s.httpsProxy = either("HTTPS_PROXY", "https_proxy");
  s.noProxy = either("NO_PROXY", "no_proxy");
  return s;
}

bool proxyApplies(const Url& url, std::string_view noProxy) {
  const std::string host = url.hostname();
  std::string port = url.port();
  if (port.empty()) {
    port = url.scheme == "https" ? "443" : "80";
  }
  if (host == "localhost") {
    return false;
  }
  const auto ip = parseIp(host);
  if (ip && isLoopback(*ip)) {
    return false;
  }
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    auto end = noProxy.find(',', start);
    if (end == std::string_view::npos) {
      end = noProxy.size();
    }
    std::string entry = textutil::lowerAscii(textutil::trimAscii(noProxy.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return false;
    }
    if (entry.find('/') != std::string::npos) {
      if (ip && inNetwork(*ip, entry)) {
        return false;
      }
      continue;
    }
    std::string entryHost = entry;
    std::string entryPort;
    if (auto hp = splitHostPort(entry)) {
      entryHost = hp->first;
      entryPort = hp->second;
    }
    if (auto entryIp = parseIp(entryHost)) {
      if (ip && *ip == *entryIp && (entryPort.empty() || entryPort == port)) {
        return false;
      }
      continue;
    }
    if (entryHost.starts_with("*.")) {
      entryHost.erase(0, 1);
    }
    const bool matchHost = !entryHost.starts_with('.');
    if (matchHost) {
      entryHost = std::string(".").append(entryHost);
    }
    if (host.ends_with(entryHost) || (matchHost && host == entryHost.substr(1))) {
      if (entryPort.empty() || entryPort == port) {
        return false;
      }
    }
  }
  return true;
}

std::expected<std::optional<std::string>, std::string> chooseProxy(const ProxySettings& settings,
                                                                   const Url& url) {
  const std::string& setting = url.scheme == "https" ? settings.httpsProxy : settings.httpProxy;
  if (setting.empty() || !proxyApplies(url, settings.noProxy)) {
    return std::nullopt;
  }
  auto proxy = parseUrl(setting);
  if ((!proxy || proxy->scheme.empty() || proxy->host.empty()) &&
      setting.find("://") == std::string::npos) {
    // Given as host and port.
    if (auto withScheme = parseUrl("http://" + setting)) {
      proxy = std::move(withScheme);
    }
  }
  if (!proxy) {
    return std::unexpected(
        fmt::format("invalid proxy address {}: {}", textutil::quoteBytes(redactUrlText(setting)), proxy.error()));
  }
  std::string scheme = proxy->scheme;
  if (scheme == "socks5") {
    scheme = "socks5h";  // the proxy resolves the name
  }
  if (scheme != "http" && scheme != "https" && scheme != "socks5h") {
    return std::unexpected(fmt::format("proxyconnect: unsupported proxy scheme {}", textutil::quoteBytes(scheme)));
  }
  if (proxy->host.empty()) {
    return std::unexpected(
        fmt::format("invalid proxy address {}: no host", textutil::quoteBytes(redactUrlText(setting))));
  }
  std::string text = scheme + "://";
  if (proxy->hasUser) {
    // libcurl takes the user information from the proxy URL and sends it as Basic
    // Proxy-Authorization.
    text += proxy->userInfo + "@";
  }
  text += proxy->host;
  return text;
}

}  // namespace agent
