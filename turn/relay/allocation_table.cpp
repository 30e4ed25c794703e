/*
 * Keeps the allocations of one TURN socket, keyed by client endpoint, each owning a relayed socket
 * the policy opens. create() opens and tunes that socket and starts the allocation; only then does
 * it enter the allocation in the table and in the server-wide holdings. remove() and closeAll()
 * take an allocation out of the table first, then forget() drops its holdings entry and closes it.
 * An allocation's own expiry reaches remove() through relay_.end. The address last noted by
 * arrivedAt() is the one a new allocation answers its client from.
 */
#include "turn/relay/allocation_table.hpp"

#include <fmt/format.h>

namespace turn {

namespace {
constexpr int kEvenPortAttempts = 128;
}

std::string noAllocationFound(const asio::ip::udp::endpoint& client,
                              const asio::ip::udp::endpoint& serverAddress) {
  return fmt::format("no allocation found {}:{}", formatAddress(client),
                     formatAddress(serverAddress));
}

AllocationTable::AllocationTable(Context& ctx, const RelayAddressPolicy& policy,
                                 ClientSink& sink, asio::ip::udp::endpoint serverAddress)
    : ctx_(ctx),
      policy_(policy),
      serverAddress_(serverAddress),
      relay_(ctx.io, ctx.deadlineClock, *ctx.log, ctx.timing, sink) {
  // The allocation passes itself as `only`, so a late expiry of an allocation already replaced
  // under the same client removes nothing.
  relay_.end = [this](const Allocation& a) { remove(a.fiveTuple().client, &a); };
  relay_.refusals = &refusals_;
}

AllocationTable::~AllocationTable() {
  // Close errors are ignored here; the shared ready set is closed only after every allocation in
  // the table.
  for (auto& [key, a] : allocations_) {
    ctx_.holdings.removeAllocation(a->username(), a->relayedAddress().port());
    (void)a->close();
  }
  relay_.readySet->close();
}

std::shared_ptr<Allocation> AllocationTable::find(const asio::ip::udp::endpoint& client) const {
  if (auto it = allocations_.find(endpointKey(client)); it != allocations_.end()) {
    return it->second;
  }
  return nullptr;
}

std::expected<std::shared_ptr<Allocation>, std::string> AllocationTable::create(
    const asio::ip::udp::endpoint& client, std::uint16_t port, Clock::duration lifetime,
    std::string_view username) {
  // A zero or negative lifetime is refused before any socket is opened, so there is nothing to
  // release.
  if (lifetime <= Clock::duration::zero()) {
    return std::unexpected(std::string(kZeroLifetime));
  }
  auto relayed = policy_.openRelayedSocket(ctx_.io, port);
  if (!relayed) {
    return std::unexpected(std::move(relayed.error()));
  }
  if (const auto ec = ignorePeerUnreachable(relayed->socket); ec) {
    return std::unexpected(
        fmt::format("listen udp4 {}: {}", formatAddress(relayed->relayedAddress), ec.message()));
  }
  // A size of 0 leaves the system's buffer sizes as they are; the clamp warning is logged at most
  // once per table.
  if (ctx_.relayedSocketBuffer > 0) {
    const BufferGrant grant = requestBuffers(relayed->socket, ctx_.relayedSocketBuffer);
    if (grant.clamped && !bufferWarned_ && ctx_.log->enabled(Level::Warning)) {
      bufferWarned_ = true;
      ctx_.log->warning(fmt::format(
          "Relayed socket buffers: asked for {} bytes, the system granted {} (receive) and {} "
          "(send)",
          ctx_.relayedSocketBuffer, grant.receive, grant.send));
    }
  }
  if (ctx_.log->enabled(Level::Debug)) {
    ctx_.log->debug(
        fmt::format("Listening on relay address: {}", formatAddress(relayed->relayedAddress)));
  }
  auto a = std::make_shared<Allocation>(relay_, FiveTuple{normalize(client), serverAddress_},
                                        std::move(relayed->socket), relayed->relayedAddress,
                                        std::string(username));
  a->answerFrom(arrival_);
  a->sendToPeersFrom(relayed->source);
  // On failure the allocation is closed and never entered in the table or the holdings, so its
  // port is released.
  if (auto started = a->start(lifetime); !started) {
    (void)a->close();
    return std::unexpected(fmt::format("listen udp4 {}: watch: {}",
                                       formatAddress(a->relayedAddress()), started.error()));
  }
  allocations_[endpointKey(client)] = a;
  ctx_.holdings.addAllocation(a->username(), a->relayedAddress().port());
  return a;
}

void AllocationTable::remove(const asio::ip::udp::endpoint& client, const Allocation* only) {
  auto it = allocations_.find(endpointKey(client));
  if (it == allocations_.end() || (only != nullptr && it->second.get() != only)) {
    return;
  }
  // Out of the table before closing, so no datagram finds a half-closed allocation.
  std::shared_ptr<Allocation> a = std::move(it->second);
  allocations_.erase(it);
  // A close error is only logged, since the allocation is already out of the table.
  if (auto closed = forget(a); !closed) {
    ctx_.log->error(fmt::format("Failed to close allocation: {}", closed.error()));
  }
}

std::expected<void, std::string> AllocationTable::forget(const std::shared_ptr<Allocation>& a) {
  ctx_.holdings.removeAllocation(a->username(), a->relayedAddress().port());
  return a->close();
}

std::expected<std::uint16_t, std::string> AllocationTable::pickEvenPort() {
  // Each probe binds port 0 and is closed at once, so the port it returns is free for create() to
  // bind.
  for (int i = 0; i < kEvenPortAttempts; ++i) {
    auto probe = policy_.openRelayedSocket(ctx_.io, 0);
    if (!probe) {
      return std::unexpected(std::move(probe.error()));
    }
    const std::uint16_t port = probe->relayedAddress.port();
    std::error_code ec;
    probe->socket.close(ec);
    if (ec) {
      return std::unexpected(ec.message());
    }
    // For example, a probe that gets 49153 is discarded and the next is tried; 49154 is returned.
    if (port % 2 == 0) {
      return port;
    }
  }
  return std::unexpected(std::string(kNoEvenPort));
}

std::expected<void, std::string> AllocationTable::closeAll() {
  while (!allocations_.empty()) {
    // Each round takes begin() anew because erase() invalidates the iterator; on a failed close
    // the remaining allocations stay in the table.
    auto it = allocations_.begin();
    std::shared_ptr<Allocation> a = std::move(it->second);
    allocations_.erase(it);
    if (auto closed = forget(a); !closed) {
      return closed;
    }
  }
  return {};
}

std::pair<std::size_t, std::size_t> AllocationTable::permissionsAndChannels() const {
  std::pair<std::size_t, std::size_t> held{0, 0};
  // Sums permissions into first and channel bindings into second.
  for (const auto& [key, a] : allocations_) {
    held.first += a->permissionCount();
    held.second += a->channelCount();
  }
  return held;
}

}  // namespace turn
