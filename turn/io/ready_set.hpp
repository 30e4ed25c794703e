#pragma once

// Readiness of many relayed sockets through one wait on the loop. Arming a wait of the loop on a
// socket costs a system call every time, once per wake of every relayed socket; a set registers
// each socket once and wakes the loop for all of them together. On Linux the set is an epoll set
// that the loop waits on; elsewhere, and as a reference, it waits on each socket.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace turn {

/// What a set reports readiness to.
class ReadyTarget {
 public:
  virtual ~ReadyTarget() = default;
  /// The watched socket has data. Called on the loop, while the set still watches the socket
  /// and holds the target alive; it may unwatch any socket. Data left unread is reported again.
  virtual void onReadable() = 0;
};

class ReadySet {
 public:
  using Token = std::uint64_t;

  virtual ~ReadySet() = default;
  /// Reports `target` whenever `socket` has data, until unwatch() or close(). `socket` must stay
  /// open until then. Error: the system's.
  virtual std::expected<Token, std::error_code> watch(asio::ip::udp::socket& socket,
                                                      std::weak_ptr<ReadyTarget> target) = 0;
  /// Stops reporting `socket`; call before closing it. Unknown tokens are ignored. A set with
  /// nothing to watch leaves no wait pending on the loop.
  virtual void unwatch(asio::ip::udp::socket& socket, Token token) = 0;
  /// Runs `drained` at the end of every wake, after each target reported in it: where what the
  /// targets queued during the wake goes out together. Called on the loop; close() drops it.
  virtual void afterWake(std::function<void()> drained) = 0;
  /// Stops every report. A second call does nothing.
  virtual void close() = 0;
};

/// The best set for this platform.
std::shared_ptr<ReadySet> makeReadySet(asio::io_context& io);
/// The set that waits on each socket with Asio: the portable fallback.
std::shared_ptr<ReadySet> makeWaitingReadySet(asio::io_context& io);

}  // namespace turn
