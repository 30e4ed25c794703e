/*
 * Sends the agent's HTTP requests. A request's header values are checked once; then each hop is
 * checked for scheme, host, proxy and remaining time, handed to the transport and, on a redirect,
 * replaced by the next hop until a non-redirect answer or a failure ends the loop. One deadline,
 * taken when `send` starts, bounds all hops together. Every error names the failing hop's method
 * and its password-hidden URL.
 */
#include "cmd/relay-agent/http/http_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "cmd/relay-agent/http/redirect_policy.hpp"
#include "internal/textutil/textutil.hpp"

#ifndef RELAY_AGENT_VERSION
// Without a build-time version the User-Agent reads "relay-agent/0".
#define RELAY_AGENT_VERSION "0"
#endif

namespace agent {
namespace {

// A header value may hold no control character other than tab, so that nothing the caller
// passes can end the header line or start another.
bool validHeaderValue(std::string_view v) {
  // Example: "a\r\nX: y" fails at the CR, while "a\tb" passes.
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string failure(const Hop& hop, std::string_view cause) {
  return fmt::format("{} {}: {}", hop.method, textutil::quoteBytes(hop.url.redacted()), cause);
}

}  // namespace

std::string userAgent() { return "relay-agent/" RELAY_AGENT_VERSION; }

ClientConfig ClientConfig::fromEnvironment(const std::function<const char*(const char*)>& lookup) {
  auto get = [&](const char* name) -> std::string {
    // An empty lookup falls back to the process environment; an unset variable reads as "".
    const char* v = lookup ? lookup(name) : std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  ClientConfig c;
  c.proxy = ProxySettings::fromEnvironment(lookup);
  c.roots.caFile = get("SSL_CERT_FILE");
  c.roots.caDir = get("SSL_CERT_DIR");
  return c;
}

std::expected<HttpRequest, std::string> newRequest(std::string method, std::string_view url,
                                                   std::string body) {
  auto parsed = parseUrl(url);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(*parsed);
  r.body = std::move(body);
  return r;
}

HttpClient::HttpClient(const ClientConfig& config)
    : HttpClient(config.proxy, makeHttpTransport(config.roots)) {}

HttpClient::HttpClient(ProxySettings proxy, std::unique_ptr<HttpTransport> transport)
    : proxy_(std::move(proxy)), transport_(std::move(transport)) {}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
  using Clock = std::chrono::steady_clock;
  // A zero or negative timeout means no deadline.
  const auto deadline =
      request.timeout.count() > 0 ? Clock::now() + request.timeout : Clock::time_point::max();
  Hop hop = firstHop(request);
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderValue(value)) {
      // The error names the header but not its value, so a rejected token stays out of logs;
      // nothing is sent when any value fails.
      return std::unexpected(failure(hop, "invalid header field value for " + textutil::quoteBytes(name)));
    }
  }
  for (;;) {
    // Checked on every hop, because a redirect can lead to another scheme.
    if (hop.url.scheme != "http" && hop.url.scheme != "https") {
      return std::unexpected(failure(hop, "unsupported protocol scheme " + textutil::quoteBytes(hop.url.scheme)));
    }
    if (hop.url.host.empty()) {
      return std::unexpected(failure(hop, "no Host in request URL"));
    }
    auto proxy = chooseProxy(proxy_, hop.url);
    if (!proxy) {
      return std::unexpected(failure(hop, proxy.error()));
    }
    std::chrono::milliseconds timeout{0};
    if (deadline != Clock::time_point::max()) {
      // Each hop gets only what remains of the one deadline, so redirects cannot stretch the
      // total; the cast truncates, so 0.9 ms left becomes 0 and ends the call as timed out.
      timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (timeout.count() <= 0) {
        return std::unexpected(failure(hop, "timed out"));
      }
    }

    TransportRequest wire;
    wire.method = hop.method;
    wire.url = hop.url.requestUrl();
    wire.headers = hopHeaders(request, hop);
    // Only a POST hop carries the body; a hop with any other method sends none.
    if (hop.method == "POST") {
      wire.body = request.body;
    }
    wire.proxy = std::move(*proxy);
    wire.timeout = timeout;
    // A redirect's body is never read; a 200 answer's only when the caller wants it.
    wire.bodyLimit = [&request](int status, const HttpHeaders& headers) -> std::size_t {
      if (redirectLocation(status, headers) || (status == 200 && !request.readBodyOn200)) {
        return 0;
      }
      return request.bodyLimit;
    };
    auto response = transport_->roundTrip(wire);
    if (!response) {
      return std::unexpected(failure(hop, response.error()));
    }
    const auto location = redirectLocation(response->status, response->headers);
    if (!location) {
      // Any non-redirect answer counts as success here, whatever its status; callers judge the
      // status.
      return std::move(*response);
    }
    // A refusal from nextHop ends the call, with the error naming the hop that was redirected.
    auto next = nextHop(request, hop, response->status, *location);
    if (!next) {
      return std::unexpected(failure(hop, next.error()));
    }
    hop = std::move(*next);
  }
}

}  // namespace agent
