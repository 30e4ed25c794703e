#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cmd/relay-agent/http/http_client.hpp"

namespace agent {

/// The heartbeat report: nine members in ascending key order, compact, always the same bytes.
inline constexpr std::string_view kHeartbeatReport =
    "{\"activeSessions\":0,\"cpuPct\":0,\"egressMbps\":0,\"ingressMbps\":0,\"jitterMs\":0,"
    "\"memPct\":0,\"packetLossPct\":0,\"rttMs\":0,\"udpReachable\":false}";
static_assert(kHeartbeatReport.size() == 135);

inline constexpr std::string_view kDrainLine =
    "relay-agent: server asked for drain; rejecting new TURN sessions";
/// Bytes of a heartbeat answer that are read, whatever its status.
inline constexpr std::size_t kHeartbeatBodyLimit = 4096;
/// The shortest heartbeat interval; shorter settings (0 and negative ones included) get it.
inline constexpr std::chrono::seconds kMinHeartbeatInterval{5};
/// Bound on one beat, redirects included. While a beat waits no other beat is sent, so a control
/// plane that accepts the connection and never answers would otherwise silence the heartbeats
/// for good; 30 s is twice the default interval, far longer than a working control plane takes,
/// and ends a hung beat with one "heartbeat:" log line.
inline constexpr std::chrono::milliseconds kHeartbeatTimeout{30000};

/// The interval for a `heartbeat-sec` setting: at least 5 s, and capped where the count of
/// nanoseconds would no longer fit in 64 bits.
std::chrono::nanoseconds heartbeatInterval(std::int64_t seconds);

/// The `status` of a heartbeat answer: the body (already cut to 4096 bytes) decoded as one
/// JSON object, whose last string member named "status" in any letter case decides. nullopt
/// when the body is not a well-formed JSON object or holds no such member.
std::optional<std::string> answerStatus(std::string_view body);

/// One heartbeat through `client`: posts `report`, reads up to 4096 bytes of the answer, sets
/// the drain flag on a 200 answer whose status is "draining", and logs one line for a failure or
/// a drain directive. Returns true when the answer's status was 200.
bool doBeat(const HttpClient& client, const std::string& apiBase, const std::string& token,
            std::atomic<bool>& drain, std::string_view report = kHeartbeatReport);

/// What a heartbeat loop does besides sending the fixed report; empty members do nothing.
struct BeatExtras {
  /// Builds the report of each beat, instead of kHeartbeatReport.
  std::function<std::string()> report;
  /// Told each beat's outcome: true when it was answered 200.
  std::function<void(bool ok)> outcome;
};

/// The clock and the wait of the heartbeat loop; tests replace them.
struct TickSource {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  /// Blocks until `deadline` or until a stop is requested. Returns false on a stop.
  std::function<bool(std::stop_token, Clock::time_point)> waitUntil;

  /// The steady clock and a real wait.
  static TickSource steady();
};

/// Runs `beat` at once, then at each tick of a grid laid every `interval` from the start. At
/// most one tick is pending: a beat that outlasts the interval is followed at once by the next,
/// and ticks missed meanwhile are not made up. Returns when a stop is seen between beats.
void runHeartbeats(std::stop_token stop, std::chrono::nanoseconds interval,
                   const std::function<void()>& beat, const TickSource& ticks);

/// Reports to the control plane through `client` at once and then every `intervalSec` seconds
/// (at least 5) until `stop` is requested; sets `drain` on a drain directive. Never ends on a
/// failure. `extras` may replace the report and hears every outcome.
void heartbeatLoop(std::stop_token stop, const HttpClient& client, const std::string& apiBase,
                   const std::string& token, std::int64_t intervalSec, std::atomic<bool>& drain,
                   const BeatExtras& extras = {});

}  // namespace agent
