// Windows has no io_uring: every run goes in a call of its own.

#include "turn/io/send_ring.hpp"

namespace turn {

bool sendRingBuilt() { return false; }

std::expected<std::unique_ptr<SendRing>, std::error_code> openSendRing() {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

}  // namespace turn
