#pragma once

// Datagrams a client sends to peers while the TURN socket's reader handles a batch: they wait
// for the end of the batch (or the next request) and go out in one batched write per run of one
// allocation, so batching never reorders what one client observes.

#include <array>
#include <cstddef>
#include <memory>

#include <asio/ip/udp.hpp>

#include "turn/core/diag.hpp"
#include "turn/io/send_ring.hpp"
#include "turn/io/socket_io.hpp"
#include "turn/policy/counters.hpp"
#include "turn/policy/limits.hpp"
#include "turn/relay/allocation.hpp"
#include "turn/wire/message.hpp"

namespace turn {

/// What one reader batch sends to peers.
class PeerSendQueue {
 public:
  /// Logs failed sends to `log` and counts the datagrams a full send buffer dropped in
  /// `counters`, when given; sends through `ring` when given, else one batched write per run
  /// (none owned; all outlive the queue).
  explicit PeerSendQueue(Logger& log, RefusalCounters* counters = nullptr,
                         SendRing* ring = nullptr)
      : log_(log), counters_(counters), ring_(ring) {}
  PeerSendQueue(const PeerSendQueue&) = delete;
  PeerSendQueue& operator=(const PeerSendQueue&) = delete;

  /// Queues `data` from `allocation`'s relayed socket to `peer`, flushing first when the queue
  /// is full. The bytes of `data` must stay put until the flush. `client` and `channelData` say
  /// what a failure logs. The queue holds the allocation until the flush.
  void push(std::shared_ptr<Allocation> allocation, ByteView data,
            const asio::ip::udp::endpoint& peer, const asio::ip::udp::endpoint& client,
            bool channelData);

  /// Sends everything queued, in order for each allocation: through the ring in one submission,
  /// or one batched write per run of one allocation. Logs
  /// each failure as the same send made at once would have ("Failed to handle datagram: ...").
  void flush();

  /// True when nothing waits.
  bool empty() const { return queued_ == 0; }
  /// The payload that flushes sent without an error.
  const Traffic& sent() const { return sent_; }

 private:
  // What a queued datagram's failure logs, and who sends it.
  struct Meta {
    std::shared_ptr<Allocation> allocation;  // moved from the lookup that found it
    asio::ip::udp::endpoint client;
    bool channelData = false;
  };

  Logger& log_;
  RefusalCounters* counters_;  // not owned; may be null
  SendRing* ring_;             // not owned; may be null
  std::array<SendRing::Run, kMaxBatch> runs_;
  std::array<Datagram, kMaxBatch> out_;
  std::array<Meta, kMaxBatch> meta_;
  std::size_t queued_ = 0;
  Traffic sent_;
};

}  // namespace turn
