#pragma once

// Every allocation of one TURN socket, keyed by client 5-tuple.

#include <array>
#include <cstdint>
#include <vector>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>

#include <asio/ip/udp.hpp>

#include "turn/allocation.hpp"
#include "turn/context.hpp"
#include "turn/ready_set.hpp"
#include "turn/relay_policy.hpp"

namespace turn {

inline constexpr std::string_view kZeroLifetime =
    "allocations must not be created with a lifetime of 0";
inline constexpr std::string_view kNoEvenPort = "failed to allocate an even port";

/// Buffers the relay readers of one table share: a reader drains its socket into them and sends
/// what it built before it returns, so one set serves every allocation.
struct RelayBatch {
  /// Room before each payload for the longest header written there: a Data indication with an
  /// IPv6 XOR-PEER-ADDRESS (20 + 24 + 4 bytes).
  static constexpr std::size_t kHeadroom = 48;
  /// Headroom, the payload read (one byte more than the limit, to tell an oversized datagram)
  /// and up to 3 bytes of padding, rounded up.
  static constexpr std::size_t kSlotSize = 1664;
  static_assert(kSlotSize >= kHeadroom + Allocation::kRelayBufferSize + 1 + 3);

  RelayBatch();
  RelayBatch(const RelayBatch&) = delete;  // `in` points into its own storage
  RelayBatch& operator=(const RelayBatch&) = delete;
  std::uint8_t* slot(std::size_t i) { return storage.data() + i * kSlotSize; }

  std::vector<std::uint8_t> storage;
  std::array<Datagram, kMaxBatch> in;  // each aimed at its slot once, past the headroom
  std::array<Datagram, kMaxBatch> out;
  std::array<asio::ip::udp::endpoint, kMaxBatch> outPeer;  // the peer each `out` came from
  std::array<const char*, kMaxBatch> outName{};            // what each `out` is, for the log
};

/// Transaction IDs for Data indications, drawn from the cryptographic random source in bulk
/// rather than one call per datagram.
class TransactionIdPool {
 public:
  /// Error: the random source failed.
  std::expected<TransactionId, std::string> next();

 private:
  static constexpr std::size_t kIds = 256;
  std::array<std::uint8_t, kIds * sizeof(TransactionId)> bytes_{};
  std::size_t used_ = kIds;
};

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
  /// `lifetime`. Error: kZeroLifetime, or the policy's text.
  std::expected<std::shared_ptr<Allocation>, std::string> create(
      const asio::ip::udp::endpoint& client, std::uint16_t port, Clock::duration lifetime);
  /// Takes the allocation out of the table, then closes it. Nothing when there is none, or
  /// when `only` is given and the table holds another allocation under that 5-tuple.
  void remove(const asio::ip::udp::endpoint& client, const Allocation* only = nullptr);
  /// Probes up to 128 sockets on port 0 for an even port. Error: kNoEvenPort or the socket's.
  std::expected<std::uint16_t, std::string> pickEvenPort();
  /// Closes every allocation, one after another, stopping at the first that fails.
  std::expected<void, std::string> closeAll();

  std::size_t size() const { return allocations_.size(); }
  Context& context() { return ctx_; }
  ClientSink& sink() { return sink_; }
  const asio::ip::udp::endpoint& serverAddress() const { return serverAddress_; }
  RelayBatch& relayBatch() { return relayBatch_; }
  ReadySet& readySet() { return *readySet_; }
  TransactionIdPool& transactionIds() { return transactionIds_; }

 private:
  Context& ctx_;
  const RelayAddressPolicy& policy_;
  ClientSink& sink_;
  asio::ip::udp::endpoint serverAddress_;
  std::unordered_map<EndpointKey, std::shared_ptr<Allocation>, EndpointKeyHash> allocations_;
  RelayBatch relayBatch_;
  std::shared_ptr<ReadySet> readySet_;
  TransactionIdPool transactionIds_;
  bool bufferWarned_ = false;
};

}  // namespace turn
