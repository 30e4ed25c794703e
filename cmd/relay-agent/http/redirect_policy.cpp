#include "cmd/relay-agent/http/redirect_policy.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "internal/textutil/textutil.hpp"

namespace agent {
namespace {

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// RFC 4648 §4 base64 with padding, as Basic credentials are written (RFC 7617).
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((in.size() + 2) / 3));
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < n ? static_cast<unsigned char>(in[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out.push_back(j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=');
    }
  }
  return out;
}

}  // namespace

Hop firstHop(const HttpRequest& request) {
  Hop hop;
  hop.method = request.method;
  hop.url = request.url;
  return hop;
}

std::optional<std::string> redirectLocation(int status, const HttpHeaders& headers) {
  if (!isRedirect(status)) {
    return std::nullopt;
  }
  for (const auto& [name, value] : headers) {
    if (textutil::lowerAscii(name) == "location") {
      // The first Location counts; an empty one makes the answer final.
      return value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
  }
  return std::nullopt;
}

bool secretsMayFollow(const Url& first, const Url& next) {
  if (first.scheme == "https" && next.scheme != "https") {
    return false;
  }
  return first.hostname() == next.hostname();
}

std::expected<Hop, std::string> nextHop(const HttpRequest& request, const Hop& hop, int status,
                                        std::string_view location) {
  if (hop.number >= kMaxRequests) {
    return std::unexpected(fmt::format("stopped after {} redirects", kMaxRequests));
  }
  auto target = parseUrl(location);
  if (!target) {
    return std::unexpected(fmt::format("failed to parse Location header {}: {}",
                                       textutil::quoteBytes(redactUrlText(location)), target.error()));
  }
  Hop next;
  next.number = hop.number + 1;
  next.url = resolveReference(hop.url, *target);
  next.keepsSecrets = hop.keepsSecrets && secretsMayFollow(request.url, next.url);
  next.method = status == 307 || status == 308 ? hop.method : "GET";
  // No Referer from an https page to an http one.
  if (!(hop.url.scheme == "https" && next.url.scheme == "http")) {
    next.referer = hop.url.withoutUserInfo();
  }
  return next;
}

HttpHeaders hopHeaders(const HttpRequest& request, const Hop& hop) {
  HttpHeaders out;
  out.emplace_back("Host", hop.url.host);
  out.emplace_back("User-Agent", userAgent());
  if (hop.method == "POST") {
    out.emplace_back("Content-Length", fmt::format("{}", request.body.size()));
  }
  HttpHeaders own;
  for (const auto& header : request.headers) {
    const bool secret = std::ranges::any_of(request.secretHeaders, [&](const std::string& n) {
      return textutil::lowerAscii(n) == textutil::lowerAscii(header.first);
    });
    if (hop.keepsSecrets || !secret) {
      own.push_back(header);
    }
  }
  if (hop.url.hasUser) {
    own.emplace_back("Authorization", "Basic " + base64(hop.url.user + ":" + hop.url.password));
  }
  if (hop.referer) {
    own.emplace_back("Referer", *hop.referer);
  }
  std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) {
    return textutil::lowerAscii(a.first) < textutil::lowerAscii(b.first);
  });
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

}  // namespace agent
