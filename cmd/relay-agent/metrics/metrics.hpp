#pragma once

// The agent's metrics: what the loop, the heartbeat loop and start-up publish, the Prometheus
// text built from it, and the answers of /healthz and /readyz. The loop thread copies its plain
// counters into the board once a second; the metrics server and the heartbeat loop read copies
// of the board, so neither ever touches loop-thread state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "cmd/relay-agent/auth/auth_hook.hpp"
#include "turn/policy/counters.hpp"

namespace agent {

/// How often the loop publishes its counters.
inline constexpr std::chrono::seconds kPublishInterval{1};
/// A board whose loop figures are older than this says the loop has stalled.
inline constexpr std::chrono::seconds kStaleLoop{5};
/// Readiness needs a heartbeat that succeeded within this many intervals.
inline constexpr int kReadyHeartbeats = 3;

/// Everything the metrics and health answers are built from, copied at one moment.
struct MetricsSnapshot {
  std::string version;
  /// Socket buffers the system granted the TURN socket.
  int receiveBuffer = 0;
  int sendBuffer = 0;
  /// The heartbeat interval in force.
  std::chrono::nanoseconds heartbeatInterval{0};

  /// The loop's figures and when they were taken; nothing before the first publication.
  std::optional<std::chrono::steady_clock::time_point> loopAt;
  turn::Stats turn;
  HookRefusals hook;

  /// Start-up has finished and no stop signal has come.
  bool serving = false;
  bool draining = false;

  std::uint64_t heartbeatsSent = 0;
  std::uint64_t heartbeatsFailed = 0;
  /// When the last heartbeat answered 200, on both clocks: the wall clock for the metric, the
  /// steady clock for readiness.
  std::optional<std::chrono::system_clock::time_point> lastBeatWall;
  std::optional<std::chrono::steady_clock::time_point> lastBeatSteady;

  /// Connections to the metrics port closed at once because the server held its most.
  std::uint64_t metricsRefused = 0;
};

/// The snapshot in the Prometheus text exposition format (version 0.0.4): HELP and TYPE lines,
/// names under "relay_", counters ending in "_total". Every label value is one of a fixed set.
std::string metricsText(const MetricsSnapshot& s);

/// An HTTP answer of the health endpoints: status and a one-line body.
struct HealthAnswer {
  int status = 200;
  std::string body;
  bool operator==(const HealthAnswer&) const = default;
};

/// /healthz: 200 while the TURN readers run and the loop publishes; 503 with the reason.
HealthAnswer healthAnswer(const MetricsSnapshot& s, std::chrono::steady_clock::time_point now);
/// /readyz: 200 while healthy, serving, not draining, and the last heartbeat succeeded within
/// three intervals; 503 with the first reason that fails.
HealthAnswer readyAnswer(const MetricsSnapshot& s, std::chrono::steady_clock::time_point now);

/// Where the loop, the heartbeat loop and start-up leave their figures, and where the metrics
/// server and the live report read them. Every member takes the one mutex; nothing on the data
/// path calls any of them.
class MetricsBoard {
 public:
  /// `drain` is read at every snapshot.
  MetricsBoard(std::shared_ptr<const std::atomic<bool>> drain, MetricsSnapshot fixed);
  MetricsBoard(const MetricsBoard&) = delete;
  MetricsBoard& operator=(const MetricsBoard&) = delete;

  /// The loop's figures, taken at `at`.
  void publishLoop(const turn::Stats& turn, const HookRefusals& hook,
                   std::chrono::steady_clock::time_point at);
  /// One heartbeat's outcome: `ok` when it was answered 200.
  void beat(bool ok, std::chrono::system_clock::time_point wall,
            std::chrono::steady_clock::time_point steady);
  /// Start-up has finished (true) or shutdown has begun (false).
  void setServing(bool serving);
  /// The metrics server closed a connection at once, past its caps.
  void refusedMetricsConnection();
  /// A copy of everything, with the drain flag as it is now.
  MetricsSnapshot snapshot() const;

 private:
  std::shared_ptr<const std::atomic<bool>> drain_;
  mutable std::mutex mutex_;
  MetricsSnapshot s_;
};

/// Publishes `stats()` and `hook` to `board` at once and then every kPublishInterval, on the
/// loop `io`, until the process ends. `stats` runs on the loop. `hook` is read on the loop only.
void publishEverySecond(asio::io_context& io, std::shared_ptr<MetricsBoard> board,
                        std::function<turn::Stats()> stats,
                        std::shared_ptr<const HookRefusals> hook);

}  // namespace agent
