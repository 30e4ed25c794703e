/*
 * Subtracts the reserve plus ownBudgets from the limit, but never more than half of it: a limit of
 * 1024 gives 896, and a limit of 200 gives 100.
 */
#include "cmd/relay-agent/platform/fd_limit.hpp"

#include <algorithm>

namespace agent {

std::uint64_t allocationCeiling(std::uint64_t limit, std::uint64_t ownBudgets) {
  return limit - std::min(kReservedDescriptors + ownBudgets, limit / 2);
}

}  // namespace agent
