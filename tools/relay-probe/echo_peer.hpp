#pragma once

// A UDP echo peer on an io_context: every datagram goes back to its sender. The probe runs one
// when asked, so that an operator can test a relay without a peer of their own.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace probe {

class EchoPeer {
 public:
  /// Binds `bind` and starts echoing on `io`. Error: the system's text.
  static std::expected<std::unique_ptr<EchoPeer>, std::string> start(
      asio::io_context& io, const asio::ip::udp::endpoint& bind);
  ~EchoPeer();
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  /// The address it is bound to.
  asio::ip::udp::endpoint endpoint() const;
  /// Datagrams echoed so far.
  std::uint64_t echoed() const { return echoed_; }

 private:
  explicit EchoPeer(asio::ip::udp::socket socket);
  void receive();

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint from_;
  std::array<std::uint8_t, 65536> buf_{};
  std::uint64_t echoed_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace probe
