#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/relay-agent/http/http_transport.hpp"
#include "cmd/relay-agent/http/proxy.hpp"
#include "cmd/relay-agent/http/url.hpp"

namespace agent {

/// What the HTTP client reads from the environment, once.
struct ClientConfig {
  ProxySettings proxy;
  TrustedRoots roots;  // SSL_CERT_FILE, SSL_CERT_DIR

  /// Reads the variables through `lookup` (getenv by default). An empty variable counts as unset.
  static ClientConfig fromEnvironment(
      const std::function<const char*(const char*)>& lookup = nullptr);
};

/// One request as the caller builds it. The client adds `Host`, `User-Agent`, `Content-Length`,
/// `Authorization` (from the URL's user information), `Referer` (on redirects) and
/// `Accept-Encoding`; `headers` are the caller's own and are sent again on every redirect.
struct HttpRequest {
  std::string method;  // "POST" or "GET"
  Url url;
  std::string body;
  HttpHeaders headers;
  /// Names of `headers` that carry a secret (the relay token). They follow a redirect only
  /// while it stays with the first request's host name and never leaves https for http.
  std::vector<std::string> secretHeaders;
  /// Decoded body bytes kept from the final response; the rest is not read.
  std::size_t bodyLimit = 0;
  /// Whether the body of a 200 answer is read at all.
  bool readBodyOn200 = true;
  /// Bound on the whole call, redirects included; zero means none.
  std::chrono::milliseconds timeout{0};
};

/// Builds a request for `url`. Error: the parser's text (see parseUrl).
std::expected<HttpRequest, std::string> newRequest(std::string method, std::string_view url,
                                                   std::string body);

/// The agent's HTTP client: checks a request, chooses the proxy of each request of a chain,
/// follows redirects by the redirect policy, and sends each request through its transport.
/// Safe to use from several threads at once when its transport is (the platform's one is).
class HttpClient {
 public:
  /// A client on the platform's transport, trusting `config.roots` beside the system's roots.
  explicit HttpClient(const ClientConfig& config);
  /// A client on the given transport.
  HttpClient(ProxySettings proxy, std::unique_ptr<HttpTransport> transport);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends the request, follows redirects and returns the final response, whatever its status.
  /// A read error in the final body is not an error: the bytes before it are returned. Error:
  /// `<METHOD> "<url>": <cause>` for the request of the chain that failed, with the password of
  /// the URL shown as "***"; never a header value.
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;

 private:
  ProxySettings proxy_;
  std::unique_ptr<HttpTransport> transport_;
};

/// The `User-Agent` the agent sends.
std::string userAgent();

}  // namespace agent
