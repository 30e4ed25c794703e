#pragma once

// What the benchmark reads about the processes it measures and about the UDP stacks they use:
// CPU time of a process over all its threads, its resident memory, and the UDP counters of a
// network namespace (the host's, or the one a given process lives in).

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

/// User plus system CPU time of process `pid`, all threads, in nanoseconds (the kernel counts in
/// clock ticks, 10 ms as a rule). Nothing when the process is gone.
std::optional<std::uint64_t> processCpuNanos(int pid);
/// Resident set size of process `pid` in bytes. Nothing when the process is gone.
std::optional<std::uint64_t> processRssBytes(int pid);

/// The UDP counters of one network namespace, as the kernel's SNMP table has them.
struct UdpCounters {
  std::uint64_t inDatagrams = 0;
  std::uint64_t inErrors = 0;
  std::uint64_t receiveBufferErrors = 0;  // datagrams dropped because a socket's buffer was full
  std::uint64_t sendBufferErrors = 0;
};
/// The counters of this process's namespace (`pid` 0) or of the namespace that process `pid`
/// lives in. Nothing when they cannot be read.
std::optional<UdpCounters> udpCounters(int pid);

}  // namespace bench
