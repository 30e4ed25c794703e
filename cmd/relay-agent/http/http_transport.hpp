#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

/// Header fields in the order they go out or came in.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// A response as received: the final (not 1xx) status and head, and the body read of it.
struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // as received, in order
  std::string body;     // decoded; at most the limit asked for; what came before a read error
};

/// One request as it goes on the wire. Everything is decided above the transport: the method,
/// the URL, every header field, the proxy. The transport follows no redirect.
struct TransportRequest {
  std::string method;     // "POST" sends `body` (possibly empty); "GET" sends none
  std::string url;        // absolute, as requested (see Url::requestUrl)
  HttpHeaders headers;    // sent in this order; an empty value is sent as an empty field
  std::string_view body;  // must outlive the call
  /// The proxy URL ("http://", "https://" or "socks5h://", user information sent as Basic
  /// Proxy-Authorization), or nullopt to connect directly.
  std::optional<std::string> proxy;
  /// Bound on this exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  /// Asked once the final head is in: how many decoded body bytes to keep. Zero keeps none, and
  /// the body is then not waited for (the connection is dropped unless the head announces an
  /// empty body); once the limit is reached the rest is not read either. Never null.
  std::function<std::size_t(int status, const HttpHeaders& headers)> bodyLimit;
};

/// Files of trusted roots beside the system's defaults (SSL_CERT_FILE, SSL_CERT_DIR); empty for
/// none.
struct TrustedRoots {
  std::string caFile;
  std::string caDir;
};

/// Sends one HTTP request and returns the response, whatever its status. The rules that every
/// implementation keeps:
/// - the headers go out as given and in that order; the transport adds only `Accept-Encoding:
///   gzip` after them, and decodes a gzip body; no `Accept`, `Expect`, `Proxy-Connection` or
///   content type of its own;
/// - TLS (to the server and to an https proxy) is version 1.2 or later, verified against the
///   system's roots and the TrustedRoots, with the URL's host as server name; HTTP/2 is offered
///   on TLS;
/// - connection set-up (name resolution, connect, TLS) is bounded by 30 s; idle connections are
///   kept for reuse while they are younger than 90 s, with TCP keep-alive probes after 30 s of
///   silence;
/// - safe to call from several threads at once.
/// Once the final head is in, a failure while reading the body is not an error: the bytes
/// before it are returned.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  /// Error: the cause as text (the TLS, connect or timeout failure), without the method and URL.
  virtual std::expected<HttpResponse, std::string> roundTrip(const TransportRequest& request) = 0;
};

/// The platform's transport (libcurl here), trusting `roots` beside the system's defaults.
std::unique_ptr<HttpTransport> makeHttpTransport(TrustedRoots roots);

}  // namespace agent
