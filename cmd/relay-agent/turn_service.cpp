// Interim assembly of the TURN service: it checks the relay address and owns the close of
// the TURN socket, and serves nothing yet. TODO(turn): the TURN server component replaces
// this file.

#include "cmd/relay-agent/turn_service.hpp"

#include <atomic>

#include <asio/post.hpp>

#include "cmd/relay-agent/public_ip.hpp"

namespace agent {
namespace {

class SocketOnlyService final : public TurnService {
 public:
  SocketOnlyService(asio::io_context& io, asio::ip::udp::socket& socket)
      : io_(io), socket_(socket) {}
  SocketOnlyService(const SocketOnlyService&) = delete;
  SocketOnlyService& operator=(const SocketOnlyService&) = delete;

  std::expected<void, std::string> close() override {
    if (closed_.exchange(true)) {
      return {};
    }
    // The socket belongs to the loop thread, so the close runs there.
    asio::post(io_, [&socket = socket_] {
      std::error_code ignored;
      socket.close(ignored);
    });
    return {};
  }

 private:
  asio::io_context& io_;           // not owned
  asio::ip::udp::socket& socket_;  // not owned; outlives the service
  std::atomic<bool> closed_{false};
};

}  // namespace

std::expected<std::unique_ptr<TurnService>, std::string> assembleTurnService(
    asio::io_context& io, asio::ip::udp::socket& socket, const std::string& publicIp,
    turn::AuthHook /*hook*/) {
  if (!parsePublicIp(publicIp)) {
    return std::unexpected(std::string(kRelayAddressInvalid));
  }
  return std::make_unique<SocketOnlyService>(io, socket);
}

}  // namespace agent
