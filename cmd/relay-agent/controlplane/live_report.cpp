/*
 * Turns two samples of relay counters and process usage into the heartbeat report text. Byte
 * deltas over the elapsed seconds become whole megabits per second, CPU nanoseconds become a share
 * of all processors, and lost datagrams become a share of relayed plus lost ones. Counters that
 * went backwards count as no growth, every figure is clamped at zero and rounded, and percentages
 * are capped at 100. Without an earlier sample only sessions and memory are reported.
 */
#include "cmd/relay-agent/controlplane/live_report.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "turn/policy/limits.hpp"

namespace agent {
namespace {

// A counter lower than its earlier value yields 0 instead of wrapping to a huge unsigned number.
std::uint64_t delta(std::uint64_t now, std::uint64_t before) {
  return now >= before ? now - before : 0;
}

// Negative, NaN and infinite values give 0; others round half away from zero, so 2.5 becomes 3.
std::uint64_t rounded(double x) {
  return x <= 0 || !std::isfinite(x) ? 0 : static_cast<std::uint64_t>(std::llround(x));
}

std::uint64_t percent(double part, double whole) {
  if (whole <= 0) {
    return 0;
  }
  return std::min<std::uint64_t>(rounded(100.0 * part / whole), 100);
}

}  // namespace

std::uint64_t relayLosses(const turn::Stats& stats) {
  return stats.limitRefusals[static_cast<std::size_t>(turn::Refused::SendBufferFull)];
}

std::string liveReport(const std::optional<LiveSample>& before, const LiveSample& now) {
  std::uint64_t ingressMbps = 0;
  std::uint64_t egressMbps = 0;
  std::uint64_t lossPct = 0;
  std::uint64_t cpuPct = 0;
  if (before) {
    // Example: 125,000,000 more bytes toward peers over 10 s gives 8 × 125e6 / 10 / 1e6 = 100
    // Mbps.
    const double seconds = std::chrono::duration<double>(now.at - before->at).count();
    if (seconds > 0) {
      ingressMbps = rounded(8.0 * delta(now.toPeers.bytes, before->toPeers.bytes) / seconds / 1e6);
      egressMbps =
          rounded(8.0 * delta(now.toClients.bytes, before->toClients.bytes) / seconds / 1e6);
      if (now.usage && before->usage) {
        const double cpu = static_cast<double>(delta(now.usage->cpuNanos, before->usage->cpuNanos));
        // CPU time is weighed against the time of all processors: 4e9 ns over 2 s on 4 processors
        // is 4e9 / 8e9 = 50%.
        cpuPct = percent(cpu, seconds * 1e9 * now.usage->processors);
      }
    }
    const double relayed =
        static_cast<double>(delta(now.toPeers.datagrams, before->toPeers.datagrams) +
                            delta(now.toClients.datagrams, before->toClients.datagrams));
    const double lost = static_cast<double>(delta(now.lost, before->lost));
    // Example: 1 lost with 99 relayed gives 1%; with neither, the whole is 0 and so is the result.
    lossPct = percent(lost, relayed + lost);
  }
  const std::uint64_t memPct = now.usage ? percent(static_cast<double>(now.usage->residentBytes),
                                                   static_cast<double>(now.usage->totalMemoryBytes))
                                         : 0;
  // Doubled braces are literal braces to fmt; the members keep the order of kHeartbeatReport.
  return fmt::format(
      "{{\"activeSessions\":{},\"cpuPct\":{},\"egressMbps\":{},\"ingressMbps\":{},\"jitterMs\":0,"
      "\"memPct\":{},\"packetLossPct\":{},\"rttMs\":0,\"udpReachable\":false}}",
      now.allocations, cpuPct, egressMbps, ingressMbps, memPct, lossPct);
}

}  // namespace agent
