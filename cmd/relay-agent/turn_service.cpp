#include "cmd/relay-agent/turn_service.hpp"

#include <asio/post.hpp>

#include "cmd/relay-agent/auth_hook.hpp"
#include "turn/relay_policy.hpp"
#include "turn/server.hpp"

namespace agent {

TurnService::TurnService(asio::io_context& io, std::unique_ptr<turn::Server> server)
    : io_(io), server_(std::move(server)) {}

TurnService::~TurnService() {
  // The server's sockets and timers belong to the loop: it goes there, unless the loop is this
  // thread or has stopped, and then it goes now.
  if (io_.get_executor().running_in_this_thread() || io_.stopped()) {
    server_.reset();
    return;
  }
  asio::post(io_, [server = std::move(server_)] {});
}

std::expected<void, std::string> TurnService::close() {
  if (closed_.exchange(true)) {
    return {};
  }
  if (io_.get_executor().running_in_this_thread()) {
    return server_->close();
  }
  // Does not wait: the close errors are dropped, as the shutdown sequence ignores them.
  asio::post(io_, [server = server_] { (void)server->close(); });
  return {};
}

std::expected<std::unique_ptr<TurnService>, std::string> assembleTurnService(
    asio::io_context& io, asio::ip::udp::socket& socket, const std::string& publicIp,
    turn::AuthHook hook) {
  turn::Config config;
  config.sockets.push_back(
      {&socket, std::make_shared<turn::PublicIpRelayPolicy>(publicIp), turn::permitPeer});
  config.realm = std::string(kRealm);
  config.authHook = std::move(hook);
  auto server = turn::Server::create(io, std::move(config));
  if (!server) {
    return std::unexpected(std::move(server.error()));
  }
  return std::make_unique<TurnService>(io, std::move(*server));
}

}  // namespace agent
