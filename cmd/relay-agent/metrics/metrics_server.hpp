#pragma once

// The HTTP endpoint of the metrics and health answers: plain HTTP/1.1 on one address, served
// on one thread of its own (never the relay's loop), one request per connection. Whoever can
// reach the port may open connections and hold them: the server keeps a small number at once,
// gives each a short time for its request head and for its answer, and so holds a fixed
// number of descriptors, which the agent keeps out of what allocations may take. Linux builds
// it on Asio; the Windows build refuses to start one.

#include <chrono>
#include <cstddef>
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

/// A path served by GET and what builds its answer. Answers are built on the server's thread.
struct Route {
  std::string path;
  std::function<HttpAnswer()> answer;
};

/// What one server holds at most, and how long a connection may take.
struct MetricsServerLimits {
  /// Connections served at once; one past it is accepted and closed at once.
  std::size_t connections = 32;
  /// Connections from one source (an IPv4 address, or an IPv6 /64) at once, so that one scraper
  /// (or one flood) never takes every place.
  std::size_t connectionsPerSource = 8;
  /// From the accept to the end of the request head.
  std::chrono::milliseconds headTime{5000};
  /// For the whole answer to be written.
  std::chrono::milliseconds answerTime{5000};
  /// A request head longer than this is answered 400.
  std::size_t headBytes = 8192;
};

/// Descriptors a server with the default limits holds at most: its connections, one more
/// accepted only to be closed, the listening socket, and the event loop's own (epoll, its
/// wake-up and timer descriptors, with one to spare).
inline constexpr std::uint64_t kMetricsServerDescriptors = MetricsServerLimits{}.connections + 6;

/// A running metrics server.
class MetricsServer {
 public:
  virtual ~MetricsServer() = default;
  /// The address it is bound to (the system's port when 0 was asked for).
  virtual ListenAddress address() const = 0;
  /// Stops accepting (the port is closed when it returns) and closes every connection; the
  /// server's thread ends on its own, nothing waits for it. A second call does nothing.
  virtual void stop() = 0;
};

/// Binds `address` and serves `routes` by GET (and HEAD) on a thread of the server's own, within
/// `limits`; any other path is 404, any other method 405, a malformed or oversized head 400.
/// Every answer closes its connection. `onRefused` (if set) runs on the server's thread for each
/// connection closed at once past a cap. Error: the bind's failure (address in use, no such
/// local address), or "metrics are not available in this build".
std::expected<std::unique_ptr<MetricsServer>, std::string> startMetricsServer(
    const ListenAddress& address, std::vector<Route> routes, MetricsServerLimits limits = {},
    std::function<void()> onRefused = {});

}  // namespace agent
