/*
 * Builds the buffers for one batch of relayed datagrams, a pool of transaction ids drawn from one
 * random buffer, and the context that holds the executor, clock, logger, timing, client sink and
 * ready set.
 */
#include "turn/relay_context.hpp"

#include <cstring>

#include "internal/crypto/crypto.hpp"

namespace turn {

RelayBatch::RelayBatch() : storage(kMaxBatch * kSlotSize) {
  for (std::size_t i = 0; i < kMaxBatch; ++i) {
    // Each entry points kHeadroom bytes into its own slot. Its capacity is one byte more than
    // kRelayBufferSize, so a datagram of exactly that size still leaves a byte spare.
    in[i].data = slot(i) + kHeadroom;
    in[i].capacity = kRelayBufferSize + 1;
  }
}

std::expected<TransactionId, std::string> TransactionIdPool::next() {
  // The buffer is refilled only once all kIds ids are taken. If the random source fails, used_
  // stays at kIds, so the next call tries the refill again.
  if (used_ == kIds) {
    if (!crypto::randomBytes(bytes_)) {
      return std::unexpected(std::string("random source failed"));
    }
    used_ = 0;
  }
  TransactionId id;
  // The id at position used_ starts at byte used_ * id.size(); with 12-byte ids, the fourth id
  // (used_ 3) starts at byte 36.
  std::memcpy(id.data(), bytes_.data() + used_ * id.size(), id.size());
  ++used_;
  return id;
}

RelayContext::RelayContext(asio::io_context& io, std::shared_ptr<DeadlineClock> clock,
                           Logger& log, const Timing& timing, ClientSink& sink)
    : executor(io.get_executor()),
      clock(std::move(clock)),
      log(log),
      timing(timing),
      sink(sink),
      readySet(makeReadySet(io)) {}

}  // namespace turn
