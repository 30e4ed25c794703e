#include "cmd/relay-agent/platform/fd_limit.hpp"

namespace agent {

// Windows has no per-process limit on open sockets to raise: sockets are kernel handles, bound
// only by memory, so the agent sets no ceiling of its own there.
std::expected<std::optional<std::uint64_t>, std::string> raiseOpenFileLimit() {
  return std::optional<std::uint64_t>();
}

}  // namespace agent
