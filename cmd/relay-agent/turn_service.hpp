#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "turn/auth.hpp"

namespace agent {

/// The running TURN server component as the entry point holds it.
class TurnService {
 public:
  virtual ~TurnService() = default;
  /// Closes the TURN socket, which ends the reader and releases every allocation. Does not
  /// wait. Safe to call from any thread; a second call does nothing. Error: the close errors.
  virtual std::expected<void, std::string> close() = 0;
};

/// Opens the TURN socket: UDP on the wildcard address and `port`, widened to the IPv6 wildcard
/// with IPv4-mapped addresses where the host allows it. Error: the system's error text.
std::expected<asio::ip::udp::socket, std::string> openTurnSocket(asio::io_context& io,
                                                                   std::int64_t port);

/// Assembles the TURN server component on `socket` (which the caller keeps owning and which
/// must outlive the service) with the relay address policy built from `publicIp`, the realm
/// "vorn.relay" and `hook`, and starts serving on `io`. Error: the construction error's text.
std::expected<std::unique_ptr<TurnService>, std::string> assembleTurnService(
    asio::io_context& io, asio::ip::udp::socket& socket, const std::string& publicIp,
    turn::AuthHook hook);

}  // namespace agent
