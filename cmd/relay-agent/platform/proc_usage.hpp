#pragma once

// What the system says about this process's use of the host: CPU time, resident memory, and
// the host's memory and processors to weigh them against.

#include <cstdint>
#include <optional>

namespace agent {

struct ProcessUsage {
  /// User plus system CPU time of every thread so far, in nanoseconds.
  std::uint64_t cpuNanos = 0;
  /// Resident memory of the process, in bytes.
  std::uint64_t residentBytes = 0;
  /// Physical memory of the host, in bytes.
  std::uint64_t totalMemoryBytes = 0;
  /// Processors the host has (at least 1).
  unsigned processors = 1;
};

/// This process's usage now. Nothing when the system does not tell.
std::optional<ProcessUsage> processUsage();

}  // namespace agent
