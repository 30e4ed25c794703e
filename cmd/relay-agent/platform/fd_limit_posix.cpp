/*
 * Reads RLIMIT_NOFILE and tries to lift the soft limit to the hard one, then reports the soft
 * limit in force.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "cmd/relay-agent/platform/fd_limit.hpp"

namespace agent {

std::expected<std::optional<std::uint64_t>, std::string> raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // If the raise fails, lim keeps the values read, so the old soft limit is reported rather than
    // an error.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim = raised;
    }
  }
  // RLIM_INFINITY comes back as an empty optional, meaning no ceiling.
  if (lim.rlim_cur == RLIM_INFINITY) {
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(lim.rlim_cur));
}

}  // namespace agent
