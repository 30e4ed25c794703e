#pragma once

// The process's open-file limit: every allocation holds one descriptor, so the limit bounds
// the allocations, and the control-plane client and the log need a few of their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace agent {

/// Descriptors kept back from allocations at most: the TURN socket, the readiness set, the
/// standard streams, the control-plane client's connections, even-port probes.
inline constexpr std::uint64_t kReservedDescriptors = 128;
/// A ceiling below this many allocations is logged at start-up.
inline constexpr std::uint64_t kLowCeiling = 10000;

/// Raises the soft open-file limit to the hard limit. Returns the soft limit in force
/// afterwards, or nothing when it is unlimited. Error: the system's text, when the limit can
/// be neither read nor raised (a limit that is read but not raised is returned as it is).
std::expected<std::optional<std::uint64_t>, std::string> raiseOpenFileLimit();

/// The allocations that fit under `limit` descriptors: the limit less the reserve and
/// `ownBudgets` (what other parts of the agent hold at most, such as the metrics server's
/// connections), and at least half the limit when the limit is small.
std::uint64_t allocationCeiling(std::uint64_t limit, std::uint64_t ownBudgets = 0);

}  // namespace agent
