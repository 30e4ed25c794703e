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
  /// Datagrams the relay itself lost (a send buffer that stayed full, a slow client); never
  /// what it refused.
  std::uint64_t lost = 0;
  std::optional<ProcessUsage> usage;
};

/// What the relay itself lost of the traffic it took on: datagrams a full send buffer had no
/// room for, toward peers or toward slow clients. What it refused (junk, scans of relayed
/// ports, peers without a permission, requests past the reply budget) is no loss: anyone could
/// drive that figure to 100% from outside.
std::uint64_t relayLosses(const turn::Stats& stats);

/// The report for `now`, with rates over the time since `before` (none for the first beat, whose
/// rates are 0): the same nine members in the same order and form as the fixed report, the
/// numbers whole (rounded) and the percentages within 0..100.
std::string liveReport(const std::optional<LiveSample>& before, const LiveSample& now);

}  // namespace agent
