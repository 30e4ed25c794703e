#include "cmd/relay-agent/metrics/metrics_server.hpp"

namespace agent {

// The Windows build has no metrics server; -metrics-listen is refused at start-up.
std::expected<std::unique_ptr<MetricsServer>, std::string> startMetricsServer(
    const ListenAddress&, std::vector<Route>, MetricsServerLimits, std::function<void()>) {
  return std::unexpected(std::string("metrics are not available in this build"));
}

}  // namespace agent
