#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

/// A URL split into its parts, as written: nothing is decoded except the user name and
/// password, and nothing is normalised except the scheme, which is lower-cased.
struct Url {
  std::string scheme;    // "http", "https", "" when the text has none
  std::string opaque;    // the rest after "scheme:" when no "//" follows (e.g. "localhost:8080")
  bool hasUser = false;  // user information before the host
  std::string userInfo;  // as written, without the "@"
  std::string user;      // decoded
  bool hasPassword = false;
  std::string password;  // decoded
  std::string host;      // host and port as written, IPv6 literals in brackets
  std::string path;      // as written
  bool hasQuery = false;
  std::string query;  // without the "?"
  bool hasFragment = false;
  std::string fragment;  // without the "#"

  /// The host name without brackets and port, lower-cased.
  std::string hostname() const;
  /// The port as written after the host, or "" when the URL gives none.
  std::string port() const;
  /// The URL as text, with a password (if any) shown as "***".
  std::string redacted() const;
  /// The URL as text without user information and fragment: the value of a `Referer`.
  std::string withoutUserInfo() const;
};

/// Parses an absolute URL or a reference. Error: `parse "<text>": <reason>`, with a password in
/// the text shown as "***".
std::expected<Url, std::string> parseUrl(std::string_view text);

/// Resolves `reference` against `base` as a browser resolves a link (RFC 3986 §5.2).
Url resolveReference(const Url& base, const Url& reference);

/// The URL text with the password of its user information (if any) shown as "***"; works on
/// texts that do not parse, too.
std::string redactUrlText(std::string_view text);

/// What the HTTP client reads from the environment, once.
struct ClientConfig {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  std::string caFile;      // SSL_CERT_FILE: trusted roots beside the system's default directory
  std::string caDir;       // SSL_CERT_DIR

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
  std::vector<std::pair<std::string, std::string>> headers;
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

/// The final response of a call.
struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;  // at most bodyLimit decoded bytes; what came before a read error
};

/// The HTTP client on libcurl. Safe to use from several threads at once: each thread works
/// through an easy handle of its own (which keeps that thread's idle connections), and the
/// handles share the DNS cache and TLS sessions.
class HttpClient {
 public:
  explicit HttpClient(ClientConfig config);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends the request, follows redirects and returns the final response, whatever its status.
  /// A read error in the final body is not an error: the bytes before it are returned. Error:
  /// `<METHOD> "<url>": <cause>`, with the password of the URL shown as "***"; never a header
  /// value.
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;

  /// The proxy URL to use for `url`, or nullopt to go direct. Error: an unusable proxy setting.
  std::expected<std::optional<std::string>, std::string> proxyFor(const Url& url) const;

 private:
  ClientConfig config_;
};

/// The one HTTP client of the process, built from the environment at its first use.
HttpClient& agentHttpClient();

/// The `User-Agent` the agent sends.
std::string userAgent();

}  // namespace agent
