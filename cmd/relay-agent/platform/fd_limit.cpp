#include "cmd/relay-agent/platform/fd_limit.hpp"

#include <algorithm>

namespace agent {

std::uint64_t allocationCeiling(std::uint64_t limit) {
  return limit - std::min(kReservedDescriptors, limit / 2);
}

}  // namespace agent
