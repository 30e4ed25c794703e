#pragma once

// The heartbeat report with measured values (-heartbeat-report live): sessions, traffic, loss,
// CPU and memory over the last heartbeat interval. jitterMs and rttMs stay 0 and udpReachable
// false: the agent measures no path to its clients.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cmd/relay-agent/platform/proc_usage.hpp"
#include "turn/policy/counters.hpp"

namespace agent {

/// What one live report is computed from, taken when the beat is built.
struct LiveSample {
  std::chrono::steady_clock::time_point at;
  std::uint64_t allocations = 0;
  turn::Traffic toPeers;    // from clients: the relay's ingress
  turn::Traffic toClients;  // to clients: the relay's egress
  std::uint64_t dropped = 0;
  std::optional<ProcessUsage> usage;
};

/// The report for `now`, with rates over the time since `before` (none for the first beat, whose
/// rates are 0): the same nine members in the same order and form as the fixed report, the
/// numbers whole (rounded) and the percentages within 0..100.
std::string liveReport(const std::optional<LiveSample>& before, const LiveSample& now);

}  // namespace agent
