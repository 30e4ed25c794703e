/*
 * Fills the same usage on Windows from GetProcessTimes, the process memory counters and
 * GlobalMemoryStatusEx, with the working set as resident memory. If any of these three calls
 * fails, the result is nothing.
 */
#include <windows.h>
#include <psapi.h>

#include "cmd/relay-agent/platform/proc_usage.hpp"

namespace agent {
namespace {

// A FILETIME counts 100-nanosecond intervals.
std::uint64_t nanos(const FILETIME& t) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // 10,000,000 ticks of 100 ns give 1,000,000,000 ns, one second.
  return ticks * 100u;
}

}  // namespace

std::optional<ProcessUsage> processUsage() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory))) {
    return std::nullopt;
  }
  MEMORYSTATUSEX host{};
  // GlobalMemoryStatusEx needs dwLength set to the structure's size before the call.
  host.dwLength = sizeof(host);
  if (!GlobalMemoryStatusEx(&host)) {
    return std::nullopt;
  }
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  ProcessUsage u;
  u.cpuNanos = nanos(kernel) + nanos(user);
  u.residentBytes = memory.WorkingSetSize;
  u.totalMemoryBytes = host.ullTotalPhys;
  // Zero processors is raised to 1, as the struct promises.
  u.processors = system.dwNumberOfProcessors == 0 ? 1 : system.dwNumberOfProcessors;
  return u;
}

}  // namespace agent
