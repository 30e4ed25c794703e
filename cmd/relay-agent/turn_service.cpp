#include "cmd/relay-agent/turn_service.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

#include "cmd/relay-agent/auth/auth_hook.hpp"
#include "turn/policy/relay_policy.hpp"
#include "turn/server/server.hpp"

namespace agent {

namespace {

constexpr std::string_view kNoArrivalAddresses =
    "relay-agent: warning: the TURN socket cannot tell which local address a datagram arrived "
    "at ({}); on a host with several addresses, answers and relayed data leave from the "
    "address the system's routes pick";

constexpr std::string_view kNoIoUring =
    "relay-agent: io_uring is not available ({}); datagrams to peers go in a batched write per "
    "client";

}  // namespace

TurnService::TurnService(asio::io_context& io, std::unique_ptr<turn::Server> server)
    : io_(io),
      server_(std::move(server)),
      arrivalAddresses_(server_->arrivalAddresses()),
      ioUringError_(server_->ioUringError()) {}

std::optional<std::string> TurnService::ioUringLine() const {
  if (!ioUringError_) {
    return std::nullopt;
  }
  return fmt::format(fmt::runtime(kNoIoUring), ioUringError_.message());
}

std::optional<std::string> TurnService::arrivalAddressesLine() const {
  if (!arrivalAddresses_) {
    return std::nullopt;
  }
  return fmt::format(fmt::runtime(kNoArrivalAddresses), arrivalAddresses_.message());
}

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

turn::Stats TurnService::stats() const { return server_->stats(); }

std::expected<TurnOptions, std::string> turnOptions(const Settings& settings) {
  auto allow = turn::parseIpRanges(settings.allowPeer);
  if (!allow) {
    return std::unexpected("relay-agent: bad -allow-peer: " + allow.error());
  }
  auto deny = turn::parseIpRanges(settings.denyPeer);
  if (!deny) {
    return std::unexpected("relay-agent: bad -deny-peer: " + deny.error());
  }
  TurnOptions options;
  const std::pair<std::string_view, std::int64_t> counts[] = {
      {"max-allocations-per-user", settings.maxAllocationsPerUser},
      {"max-channels-per-allocation", settings.maxChannelsPerAllocation},
      {"max-permissions-per-allocation", settings.maxPermissionsPerAllocation},
      {"reply-budget-burst", settings.replyBudgetBurst},
      {"reply-budget-rate", settings.replyBudgetRate},
  };
  for (const auto& [name, value] : counts) {
    if (value < 0) {
      return std::unexpected(fmt::format("relay-agent: -{} must not be negative", name));
    }
  }
  options.limits.allocationsPerUser = static_cast<std::size_t>(settings.maxAllocationsPerUser);
  options.limits.channelsPerAllocation =
      static_cast<std::size_t>(settings.maxChannelsPerAllocation);
  options.limits.permissionsPerAllocation =
      static_cast<std::size_t>(settings.maxPermissionsPerAllocation);
  options.limits.repliesPerSecond = static_cast<std::size_t>(settings.replyBudgetRate);
  options.limits.replyBurst = static_cast<std::size_t>(settings.replyBudgetBurst);
  options.peers = turn::PeerPolicy(std::move(*allow), std::move(*deny));
  auto ioUring = ioUringWanted(settings.ioUring);
  if (!ioUring) {
    return std::unexpected(std::move(ioUring.error()));
  }
  options.ioUring = *ioUring;
  return options;
}

std::optional<std::string> peerPolicyLine(const turn::PeerPolicy& peers) {
  if (peers.isDefault()) {
    return std::nullopt;
  }
  const std::string allowed = turn::formatIpRanges(peers.allowed());
  return fmt::format("relay-agent: peers: allow {}; deny {}; loopback always refused",
                     allowed.empty() ? "none" : allowed, turn::formatIpRanges(peers.denied()));
}

std::expected<std::unique_ptr<TurnService>, std::string> assembleTurnService(
    asio::io_context& io, asio::ip::udp::socket& socket, const std::string& publicIp,
    turn::AuthHook hook, TurnOptions options, std::function<void(std::string)> onReaderEnd) {
  turn::Config config;
  turn::PeerRule rule = turn::permitPeer;
  if (!options.peers.isDefault()) {
    rule = [peers = std::make_shared<const turn::PeerPolicy>(std::move(options.peers))](
               const asio::ip::udp::endpoint&, const asio::ip::address& peer) {
      return peers->permits(peer);
    };
  }
  config.sockets.push_back(
      {&socket, std::make_shared<turn::PublicIpRelayPolicy>(publicIp), std::move(rule)});
  config.realm = std::string(kRealm);
  config.authHook = std::move(hook);
  config.limits = options.limits;
  config.ioUring = options.ioUring;
  config.onReaderEnd = std::move(onReaderEnd);
  auto server = turn::Server::create(io, std::move(config));
  if (!server) {
    return std::unexpected(std::move(server.error()));
  }
  return std::make_unique<TurnService>(io, std::move(*server));
}

}  // namespace agent
