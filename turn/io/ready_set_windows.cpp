// On Windows the readiness set is the portable one: one Asio wait per socket.

#include "turn/io/ready_set.hpp"

namespace turn {

std::shared_ptr<ReadySet> makeReadySet(asio::io_context& io) { return makeWaitingReadySet(io); }

}  // namespace turn
