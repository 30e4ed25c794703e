/*
 * Gathers process usage on POSIX from three sources: CPU time from getrusage, resident pages from
 * /proc/self/statm, and page size and host memory from sysconf. If any source fails, the whole
 * result is empty rather than partly filled.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "cmd/relay-agent/platform/proc_usage.hpp"

namespace agent {
namespace {

// Seconds and microseconds become nanoseconds: 1 s plus 500000 µs gives 1,500,000,000.
std::uint64_t nanos(const timeval& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(t.tv_usec) * 1'000u;
}

// Resident pages from /proc/self/statm (its second field), in bytes.
std::optional<std::uint64_t> residentBytes(long pageSize) {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) {
    return std::nullopt;
  }
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) {
    return std::nullopt;
  }
  // statm counts pages, so 1000 resident pages of 4096 bytes give 4,096,000 bytes.
  return resident * static_cast<std::uint64_t>(pageSize);
}

}  // namespace

std::optional<ProcessUsage> processUsage() {
  rusage r{};
  if (getrusage(RUSAGE_SELF, &r) != 0) {
    return std::nullopt;
  }
  const long pageSize = sysconf(_SC_PAGESIZE);
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pageSize <= 0 || pages <= 0) {
    return std::nullopt;
  }
  const auto resident = residentBytes(pageSize);
  if (!resident) {
    return std::nullopt;
  }
  ProcessUsage u;
  u.cpuNanos = nanos(r.ru_utime) + nanos(r.ru_stime);
  u.residentBytes = *resident;
  u.totalMemoryBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when it cannot tell; that case becomes 1, so processors is
  // never 0.
  u.processors = n == 0 ? 1 : n;
  return u;
}

}  // namespace agent
