#pragma once

// The HTTP endpoint of the metrics and health answers: plain HTTP/1.1 on one address, served on
// threads of its own. Linux builds it on cpp-httplib; a build without it refuses to start one.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

/// Where -metrics-listen asks to serve.
struct ListenAddress {
  std::string host;  // an IP address, without brackets
  std::uint16_t port = 0;
  bool operator==(const ListenAddress&) const = default;
};

/// Reads "ADDR:PORT": an IPv4 address, or an IPv6 address in brackets, then a decimal port
/// (0: the system picks one). Error: why the text is not that.
std::expected<ListenAddress, std::string> parseListenAddress(std::string_view text);

/// "ADDR:PORT", with an IPv6 address in brackets.
std::string formatListenAddress(const ListenAddress& a);

/// What one GET answers.
struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

/// A path served by GET and what builds its answer. Answers are built on the server's threads.
struct Route {
  std::string path;
  std::function<HttpAnswer()> answer;
};

/// A running metrics server.
class MetricsServer {
 public:
  virtual ~MetricsServer() = default;
  /// The address it is bound to (the system's port when 0 was asked for).
  virtual ListenAddress address() const = 0;
  /// Stops accepting and ends the serving threads, without waiting for them. A second call does
  /// nothing.
  virtual void stop() = 0;
};

/// Binds `address` and serves `routes` on threads of the server's own; any other path is 404.
/// Error: the bind's failure (address in use, no such local address), or "metrics are not
/// available in this build".
std::expected<std::unique_ptr<MetricsServer>, std::string> startMetricsServer(
    const ListenAddress& address, std::vector<Route> routes);

}  // namespace agent
