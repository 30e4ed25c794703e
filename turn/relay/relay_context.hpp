#pragma once

// What an allocation needs from the rest of the component to read its relayed socket, send to
// its client and log, and nothing more: one object per TURN socket, shared by its allocations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "turn/core/context.hpp"
#include "turn/core/deadline.hpp"
#include "turn/core/diag.hpp"
#include "turn/io/ready_set.hpp"
#include "turn/io/socket_io.hpp"
#include "turn/policy/counters.hpp"
#include "turn/policy/limits.hpp"
#include "turn/wire/message.hpp"

namespace turn {

class Allocation;

/// Read size of a relay reader; a longer peer datagram is dropped rather than cut.
inline constexpr std::size_t kRelayBufferSize = 1600;

/// Buffers the relay readers of one table share. Readers take free slots in turn, each datagram
/// becomes what goes to its client in place, and what every reader of one wake built leaves in
/// shared batched writes: when the slots run out, and at the end of the wake.
struct RelayBatch {
  /// Room before each payload for the longest header written there: a Data indication with an
  /// IPv6 XOR-PEER-ADDRESS (20 + 24 + 4 bytes).
  static constexpr std::size_t kHeadroom = 48;
  /// Headroom, the payload read (one byte more than the limit, to tell an oversized datagram)
  /// and up to 3 bytes of padding, rounded up.
  static constexpr std::size_t kSlotSize = 1664;
  static_assert(kSlotSize >= kHeadroom + kRelayBufferSize + 1 + 3);

  /// Aims each `in` at its slot, past the headroom.
  RelayBatch();
  RelayBatch(const RelayBatch&) = delete;  // `in` points into its own storage
  RelayBatch& operator=(const RelayBatch&) = delete;
  /// The start of slot `i`.
  std::uint8_t* slot(std::size_t i) { return storage.data() + i * kSlotSize; }

  std::vector<std::uint8_t> storage;
  std::array<Datagram, kMaxBatch> in;  // each aimed at its slot once, past the headroom
  std::array<Datagram, kMaxBatch> out;
  std::array<asio::ip::udp::endpoint, kMaxBatch> outPeer;  // the peer each `out` came from
  std::array<const char*, kMaxBatch> outName{};            // what each `out` is, for the log
  std::array<std::size_t, kMaxBatch> outPayload{};         // the payload bytes each `out` carries
  std::size_t used = 0;     // slots of `in` read into since the last flush
  std::size_t pending = 0;  // `out` entries waiting for the flush
};

/// Transaction IDs for Data indications, drawn from the cryptographic random source in bulk
/// rather than one call per datagram.
class TransactionIdPool {
 public:
  /// The next unused ID. Error: "random source failed".
  std::expected<TransactionId, std::string> next();

 private:
  static constexpr std::size_t kIds = 256;
  std::array<std::uint8_t, kIds * sizeof(TransactionId)> bytes_{};
  std::size_t used_ = kIds;
};

/// What the allocations of one TURN socket share. Owned by their table, which closes every
/// allocation before it goes away.
struct RelayContext {
  /// Builds the shared state on `io`; `log`, `timing` and `sink` are not owned and outlive it.
  RelayContext(asio::io_context& io, std::shared_ptr<DeadlineClock> clock, Logger& log,
               const Timing& timing, ClientSink& sink);
  RelayContext(const RelayContext&) = delete;
  RelayContext& operator=(const RelayContext&) = delete;

  /// Sends what the relay readers queued in `batch` to the clients, in the order it was queued,
  /// counts it and logs what failed, and frees every slot. Runs at the end of every wake of the
  /// ready set, and whenever a reader finds no free slot.
  void flushToClients();

  asio::any_io_executor executor;        // where the relayed sockets and timers run
  std::shared_ptr<DeadlineClock> clock;  // what the expiry timers measure
  Logger& log;                           // not owned
  const Timing& timing;                  // not owned
  ClientSink& sink;                      // not owned: the TURN socket, towards the clients
  std::shared_ptr<ReadySet> readySet;    // wakes the relay readers
  RelayBatch batch;
  TransactionIdPool transactionIds;
  /// What the table's requests and datagrams counted; written on the loop only.
  Counters counters;
  /// Takes an allocation out of its table and closes it: how an expiry or a failed relayed
  /// socket ends one. Set by the table.
  std::function<void(const Allocation&)> end;
  /// The table's counters, for what the relay readers drop. Not owned; set by the table.
  RefusalCounters* refusals = nullptr;
};

}  // namespace turn
