#include "turn/relay/peer_sends.hpp"

#include <cassert>

#include <fmt/format.h>

namespace turn {

void PeerSendQueue::push(std::shared_ptr<Allocation> allocation, ByteView data,
                         const asio::ip::udp::endpoint& peer,
                         const asio::ip::udp::endpoint& client, bool channelData) {
  if (queued_ == out_.size()) {
    flush();
  }
  Datagram& d = out_[queued_];
  // The bytes stay in the reader's buffer until the flush; sending never writes to them.
  d.data = const_cast<std::uint8_t*>(data.data());
  d.size = data.size();
  d.peer = peer;
  Meta& m = meta_[queued_];
  m.allocation = std::move(allocation);
  m.client = client;
  m.channelData = channelData;
  ++queued_;
}

void PeerSendQueue::flush() {
  std::size_t runs = 0;
  std::size_t i = 0;
  while (i < queued_) {
    std::size_t j = i + 1;
    while (j < queued_ && meta_[j].allocation == meta_[i].allocation) {
      ++j;
    }
    // Every request flushes before it acts, and nothing else closes an allocation during a
    // batch, so a queued datagram always finds its relayed socket open.
    assert(!meta_[i].allocation->closed());
    runs_[runs++] = meta_[i].allocation->peerRun(std::span(out_.data() + i, j - i));
    i = j;
  }
  if (ring_ != nullptr) {
    ring_->send(std::span(runs_.data(), runs));
  } else {
    sendRuns(std::span(runs_.data(), runs));
  }
  for (std::size_t k = 0; k < queued_; ++k) {
    Meta& m = meta_[k];
    m.allocation.reset();
    const Datagram& d = out_[k];
    if (!d.error) {
      sent_.add(d.size);
      continue;
    }
    if (counters_ != nullptr && d.error == sendBufferFull()) {
      counters_->add(Refused::SendBufferFull);
    }
    if (!log_.admit(Level::Error, m.channelData ? Kind::BadChannelData : Kind::FailedRequest)) {
      continue;
    }
    // The texts a send made at once would have logged.
    if (m.channelData) {
      log_.error(fmt::format(
          "Failed to handle datagram: unable to handle ChannelData from {}: failed writing to "
          "socket: {}",
          formatAddress(m.client), d.error.message()));
    } else {
      log_.error(fmt::format(
          "Failed to handle datagram: failed to handle {}-{} from {}: packet write smaller "
          "than packet 0 != {} (expected) err: {}",
          methodName(Method::Send), className(Class::Indication), formatAddress(m.client),
          d.size, d.error.message()));
    }
  }
  queued_ = 0;
}

}  // namespace turn
