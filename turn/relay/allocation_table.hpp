#pragma once

// Every allocation of one TURN socket, keyed by client 5-tuple.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/ip/udp.hpp>

#include "turn/core/context.hpp"
#include "turn/policy/limits.hpp"
#include "turn/policy/relay_policy.hpp"
#include "turn/relay/allocation.hpp"
#include "turn/relay/relay_context.hpp"

namespace turn {

inline constexpr std::string_view kZeroLifetime =
    "allocations must not be created with a lifetime of 0";
inline constexpr std::string_view kNoEvenPort = "failed to allocate an even port";

/// The log text for a request or datagram from `client` that needs an allocation it has not.
std::string noAllocationFound(const asio::ip::udp::endpoint& client,
                              const asio::ip::udp::endpoint& serverAddress);

/// The allocations of one TURN socket, and what they share (RelayContext).
class AllocationTable {
 public:
  /// `ctx`, `policy` and `sink` are not owned and outlive the table.
  AllocationTable(Context& ctx, const RelayAddressPolicy& policy, ClientSink& sink,
                  asio::ip::udp::endpoint serverAddress);
  /// Closes every allocation still in the table.
  ~AllocationTable();
  AllocationTable(const AllocationTable&) = delete;
  AllocationTable& operator=(const AllocationTable&) = delete;

  /// The allocation of the client address (plain or IPv4-mapped), or nullptr.
  std::shared_ptr<Allocation> find(const asio::ip::udp::endpoint& client) const;
  /// Opens a relayed socket on `port` (0: any) and enters a new allocation armed with
  /// `lifetime`, made under `username`. Error: kZeroLifetime, or the policy's text.
  std::expected<std::shared_ptr<Allocation>, std::string> create(
      const asio::ip::udp::endpoint& client, std::uint16_t port, Clock::duration lifetime,
      std::string_view username = {});
  /// Takes the allocation out of the table, then closes it. Nothing when there is none, or
  /// when `only` is given and the table holds another allocation under that 5-tuple.
  void remove(const asio::ip::udp::endpoint& client, const Allocation* only = nullptr);
  /// Probes up to 128 sockets on port 0 for an even port. Error: kNoEvenPort or the socket's.
  std::expected<std::uint16_t, std::string> pickEvenPort();
  /// Closes every allocation, one after another, stopping at the first that fails.
  std::expected<void, std::string> closeAll();

  /// How many allocations the table holds.
  std::size_t size() const { return allocations_.size(); }
  /// How many allocations `username` holds, in this table and every other of the server.
  std::size_t allocationsOf(std::string_view username) const {
    return ctx_.holdings.allocationsOf(username);
  }
  /// True when `port` is the bound port of a relayed socket of this server, whichever table
  /// (socket, or TCP or TLS listener) holds its allocation.
  bool isRelayedPort(std::uint16_t port) const { return ctx_.holdings.isRelayedPort(port); }
  /// The refusals of the limits and of the data path, and their log gate.
  RefusalCounters& refusals() { return refusals_; }
  const RefusalCounters& refusals() const { return refusals_; }
  /// What the table's requests and datagrams counted.
  Counters& counters() { return relay_.counters; }
  const Counters& counters() const { return relay_.counters; }
  /// Permissions and channel bindings held over all allocations. Walks the table.
  std::pair<std::size_t, std::size_t> permissionsAndChannels() const;
  /// The policy the relayed sockets are opened by.
  const RelayAddressPolicy& policy() const { return policy_; }
  /// The TURN socket's own address, the server side of every 5-tuple.
  const asio::ip::udp::endpoint& serverAddress() const { return serverAddress_; }
  /// Notes the local address the datagram being handled arrived at: an allocation that
  /// request creates or acts on answers its client from there from now on.
  void arrivedAt(const asio::ip::address& local) { arrival_ = local; }
  /// The local address noted last.
  const asio::ip::address& arrival() const { return arrival_; }

 private:
  Context& ctx_;
  const RelayAddressPolicy& policy_;
  asio::ip::udp::endpoint serverAddress_;
  RelayContext relay_;
  /// Takes `a`, just out of the table, out of the server's holdings, then closes it.
  std::expected<void, std::string> forget(const std::shared_ptr<Allocation>& a);

  std::unordered_map<EndpointKey, std::shared_ptr<Allocation>, EndpointKeyHash> allocations_;
  RefusalCounters refusals_;
  bool bufferWarned_ = false;
  asio::ip::address arrival_;
};

}  // namespace turn
