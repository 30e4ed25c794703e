/*
 * Holds the buffers, transaction IDs and client flush that relay readers share. Each input
 * datagram is aimed past headroom in its slot, so a header can be written in front of the payload
 * in place. IDs are refilled from the random source 256 at a time. The constructor hooks
 * flushToClients to the end of every ready-set wake.
 */
#include "turn/relay/relay_context.hpp"

#include <cstring>
#include <span>

#include <fmt/format.h>

#include "internal/crypto/crypto.hpp"

namespace turn {

RelayBatch::RelayBatch() : storage(kMaxBatch * kSlotSize) {
  for (std::size_t i = 0; i < kMaxBatch; ++i) {
    in[i].data = slot(i) + kHeadroom;
    // One byte over the limit, so a 1601-byte read marks the datagram as too long.
    in[i].capacity = kRelayBufferSize + 1;
  }
}

std::expected<TransactionId, std::string> TransactionIdPool::next() {
  // used_ starts at kIds, so the first call fills the buffer; after a failure it stays there, so
  // the next call retries.
  if (used_ == kIds) {
    if (!crypto::randomBytes(bytes_)) {
      return std::unexpected(std::string("random source failed"));
    }
    used_ = 0;
  }
  TransactionId id;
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
      readySet(makeReadySet(io)) {
  // The set is closed by the table that owns this context, before the context goes.
  readySet->afterWake([this] { flushToClients(); });
}

void RelayContext::flushToClients() {
  RelayBatch& b = batch;
  // Counters reset before the early return, so slots are freed even when nothing was queued.
  const std::size_t n = b.pending;
  b.pending = 0;
  b.used = 0;
  if (n == 0) {
    return;
  }
  sink.sendBatch(std::span(b.out.data(), n));
  for (std::size_t i = 0; i < n; ++i) {
    const std::error_code& error = b.out[i].error;
    if (!error) {
      counters.toClients.add(b.outPayload[i]);
      continue;
    }
    // refusals is null until the table sets it.
    if (error == sendBufferFull() && refusals != nullptr) {
      refusals->add(Refused::SendBufferFull);
    }
    if (log.admit(Level::Error, Kind::SendToClient)) {
      log.error(fmt::format("Failed to send {} from allocation {} {}", b.outName[i],
                            formatAddress(b.outPeer[i]), error.message()));
    }
  }
}

}  // namespace turn
