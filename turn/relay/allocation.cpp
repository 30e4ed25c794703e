/*
 * Runs one relay allocation: a relayed UDP socket, permissions keyed by peer IP, and channel
 * bindings indexed both by number and by peer endpoint, each entry with its own expiry timer.
 * start() registers the socket with the ready set and arms the allocation timer. onReadable() then
 * reads peer datagrams into the relay's shared batch, and relay() frames each one in place as
 * ChannelData or a Data indication for the client. Entry timers hold only a weak reference to the
 * allocation, and their removals are skipped once close() has set closed_.
 */
#include "turn/relay/allocation.hpp"

#include <cstring>

#include <fmt/format.h>

#include "internal/textutil/textutil.hpp"


namespace turn {
namespace {

// "%x" of an address: the lowercase hex digits of its ip:port text.
std::string hexOfText(const asio::ip::udp::endpoint& ep) {
  const std::string text = formatAddress(ep);
  // Each byte of the address text becomes two hex digits, so the result is twice the text's
  // length.
  return textutil::toHex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

std::string formatFiveTuple(const FiveTuple& t) {
  // Doubled braces are fmt's escape for literal braces, giving "&{0 <client> <server>}".
  return fmt::format("&{{0 {} {}}}", formatAddress(t.client), formatAddress(t.server));
}

Allocation::Allocation(RelayContext& relay, FiveTuple tuple, asio::ip::udp::socket relayed,
                       asio::ip::udp::endpoint relayedAddress, std::string username)
    : relay_(relay),
      tuple_(std::move(tuple)),
      relayed_(std::move(relayed)),
      relayedAddress_(relayedAddress),
      username_(std::move(username)),
      expiry_(relay.executor, relay.clock) {}

// shared_from_this and weak_from_this need the allocation to be owned by a shared_ptr before
// start() runs. A watch failure returns before any timer is armed.
std::expected<void, std::string> Allocation::start(Clock::duration lifetime) {
  auto watched = relay_.readySet->watch(relayed_, weak_from_this());
  if (!watched) {
    return std::unexpected(watched.error().message());
  }
  watched_ = *watched;
  // The waiter's reference keeps this allocation alive, so `this` is valid when it runs.
  expiry_.start(lifetime, shared_from_this(), [this] { expire(); });
  return {};
}

void Allocation::refresh(Clock::duration lifetime) {
  // A failed extension is only logged; the allocation keeps its earlier expiry.
  if (!expiry_.extend(lifetime)) {
    relay_.log.error(
        fmt::format("Failed to reset allocation timer for {}", formatFiveTuple(tuple_)));
  }
}

void Allocation::expire() {
  if (!closed_) {
    relay_.end(*this);
  }
}

std::expected<void, std::string> Allocation::close() {
  // close() is idempotent. closed_ is set first, so removal callbacks that still fire afterwards
  // return early.
  if (closed_) {
    return {};
  }
  closed_ = true;
  expiry_.cancel();
  for (auto& [key, p] : permissions_) {
    p->expiry.cancel();
  }
  for (auto& [number, c] : channelsByNumber_) {
    c->expiry.cancel();
  }
  permissions_.clear();
  channelsByNumber_.clear();
  channelsByPeer_.clear();
  if (watched_) {
    relay_.readySet->unwatch(relayed_, *watched_);
    watched_.reset();
  }
  std::error_code ec;
  relayed_.close(ec);
  // By now every timer, map entry and watch is gone, so a close error is only reported and the
  // allocation stays closed.
  if (ec) {
    return std::unexpected(ec.message());
  }
  return {};
}

void Allocation::addPermission(const asio::ip::udp::endpoint& peer, bool hostPeer) {
  // Keyed by IP alone: one permission covers every port of a peer, so a second port of the same
  // peer only refreshes the entry.
  const IpKey key = ipKey(peer.address());
  const auto lifetime = relay_.timing.permissionLifetime;
  if (auto it = permissions_.find(key); it != permissions_.end()) {
    if (!it->second->expiry.extend(lifetime)) {
      relay_.log.error(fmt::format("Failed to reset permission timer for {} {}",
                                   formatAddress(it->second->peer), formatFiveTuple(tuple_)));
    }
    // Judged again: the host may have gained or lost the address since.
    it->second->hostPeer = hostPeer;
    return;
  }
  auto p = std::make_shared<Permission>(relay_);
  p->peer = normalize(peer);
  p->hostPeer = hostPeer;
  // The raw pointer identifies this permission to its own expiry, so a stale timer cannot remove a
  // newer permission stored under the same key.
  const Permission* which = p.get();
  // The waiter keeps the permission alive; the allocation it may outlive is only looked at
  // while it still exists.
  p->expiry.start(lifetime, p, [self = weak_from_this(), key, which] {
    if (auto a = self.lock()) {
      a->removePermission(key, which);
    }
  });
  permissions_.emplace(key, std::move(p));
}

bool Allocation::hasPermission(const asio::ip::address& peer, bool* hostPeer) const {
  const auto it = permissions_.find(ipKey(peer));
  if (it == permissions_.end()) {
    return false;
  }
  if (hostPeer != nullptr) {
    *hostPeer = it->second->hostPeer;
  }
  return true;
}

void Allocation::removePermission(const IpKey& key, const Permission* which) {
  if (closed_) {
    return;
  }
  if (auto it = permissions_.find(key); it != permissions_.end() && it->second.get() == which) {
    permissions_.erase(it);
  }
}

void Allocation::expirePermission(const asio::ip::address& peer) {
  const IpKey key = ipKey(peer);
  if (auto it = permissions_.find(key); it != permissions_.end()) {
    // The timer is cancelled before removal, so its callback cannot act later. Removal then goes
    // through the same identity check.
    it->second->expiry.cancel();
    removePermission(key, it->second.get());
  }
}

std::expected<void, std::string> Allocation::bindChannel(std::uint16_t number,
                                                         const asio::ip::udp::endpoint& peer,
                                                         bool hostPeer) {
  const auto byNumber = channelsByNumber_.find(number);
  const auto byPeer = channelsByPeer_.find(endpointKey(peer));
  const Channel* a = byNumber == channelsByNumber_.end() ? nullptr : byNumber->second.get();
  const Channel* b = byPeer == channelsByPeer_.end() ? nullptr : byPeer->second.get();
  // The number and the peer must name the same binding, or both name none. With channel 0x4000
  // bound to peer P, binding 0x4000 to Q finds a = P's channel and b = null, which is a conflict.
  // Repeating 0x4000 to P finds a == b and refreshes. A fresh number and a fresh peer find both
  // null and create a binding.
  if (a != b) {
    return std::unexpected(std::string(kChannelConflict));
  }
  const auto lifetime = relay_.timing.channelBindingLifetime;
  if (a != nullptr) {
    if (!byNumber->second->expiry.extend(lifetime)) {
      relay_.log.error(fmt::format("Failed to reset ChannelBind timer for {} {} {}", number,
                                   hexOfText(a->peer), formatFiveTuple(tuple_)));
    }
    byNumber->second->hostPeer = hostPeer;  // judged again, as a permission is
  } else {
    auto c = std::make_shared<Channel>(relay_);
    c->number = number;
    c->peer = normalize(peer);
    c->hostPeer = hostPeer;
    const Channel* which = c.get();
    // As for permissions: the waiter keeps the binding alive, not the allocation.
    c->expiry.start(lifetime, c, [self = weak_from_this(), number, which] {
      if (auto a = self.lock()) {
        a->removeChannel(number, which);
      }
    });
    // Both indexes share one Channel, so the peer lookup in relay() and the number lookup in
    // channelPeer() see the same hostPeer.
    channelsByPeer_.emplace(endpointKey(peer), c);
    channelsByNumber_.emplace(number, std::move(c));
  }
  // Every successful bind also installs or refreshes the permission for the peer's IP; a conflict
  // returns before adding one.
  addPermission(peer, hostPeer);
  return {};
}

std::optional<asio::ip::udp::endpoint> Allocation::channelPeer(std::uint16_t number,
                                                               bool* hostPeer) const {
  if (auto it = channelsByNumber_.find(number); it != channelsByNumber_.end()) {
    if (hostPeer != nullptr) {
      *hostPeer = it->second->hostPeer;
    }
    return it->second->peer;
  }
  return std::nullopt;
}

void Allocation::removeChannel(std::uint16_t number, const Channel* which) {
  if (closed_) {
    return;
  }
  auto it = channelsByNumber_.find(number);
  if (it == channelsByNumber_.end() || it->second.get() != which) {
    // A pointer mismatch means the binding under this number is another one, so it is logged and
    // left in place.
    relay_.log.error(fmt::format("Failed to remove ChannelBind for {} {} {}", number,
                                 hexOfText(which->peer), formatFiveTuple(tuple_)));
    return;
  }
  // The peer index is erased first, while the number index still holds a reference to the Channel
  // that which points to.
  channelsByPeer_.erase(endpointKey(which->peer));
  channelsByNumber_.erase(it);
}

void Allocation::expireChannel(std::uint16_t number) {
  if (auto it = channelsByNumber_.find(number); it != channelsByNumber_.end()) {
    it->second->expiry.cancel();
    // keep holds a reference, so the Channel stays alive through removeChannel whatever the maps
    // and the cancelled timer still hold.
    auto keep = it->second;
    removeChannel(number, keep.get());
  }
}

std::pair<std::size_t, std::error_code> Allocation::sendToPeer(
    ByteView data, const asio::ip::udp::endpoint& peer) {
  return sendOne(relayed_, data.data(), data.size(), peer, peerSource_);
}

SendRing::Run Allocation::peerRun(std::span<Datagram> batch) {
  // Every datagram of the run is stamped with peerSource_ before the send ring takes it together
  // with the relayed socket.
  for (Datagram& d : batch) {
    d.local = peerSource_;
  }
  return {&relayed_, batch};
}

void Allocation::onReadable() {
  if (closed_) {
    return;
  }
  RelayBatch& b = relay_.batch;
  // Reads are bounded to kRelayRoundsPerTurn per wake, which limits the time one wake spends on
  // this socket.
  for (int round = 0; round < kRelayRoundsPerTurn; ++round) {
    // When every slot is taken, the output built so far is flushed to clients before more is read.
    if (b.used == kMaxBatch) {
      relay_.flushToClients();
    }
    // Slots that earlier readers of this wake left free; what this one builds joins theirs.
    const std::size_t room = kMaxBatch - b.used;
    std::error_code ec;
    const std::size_t got = receiveBatch(relayed_, std::span(b.in.data() + b.used, room), ec);
    if (ec && !isClosedSocket(ec)) {
      // One peer's trouble (an ICMP error for an earlier send, no buffer space): the
      // allocation still serves its client and other peers.
      if (relay_.log.admit(Level::Error, Kind::RelayRead)) {
        relay_.log.error(fmt::format("Read error on relay socket {}, reading on: {}",
                                     formatAddress(relayedAddress_), ec.message()));
      }
      continue;
    }
    if (ec) {
      // A relayed socket that is gone ends its allocation, as an expiry would.
      relay_.end(*this);
      return;
    }
    // relay() writes into the next pending output slot. Only framed datagrams advance pending, so
    // a dropped one leaves its slot for the next to overwrite.
    for (std::size_t i = 0; i < got; ++i) {
      Datagram& in = b.in[b.used + i];
      const std::size_t out = b.pending;
      b.outName[out] = relay(in, b.out[out], b.outPeer[out]);
      if (b.outName[out] != nullptr) {
        b.outPayload[out] = in.size;
        ++b.pending;
      }
    }
    // Input slots stay used even for dropped datagrams. Framed output points into them, so they
    // cannot be reused before the flush.
    b.used += got;
    // A short read means the socket is drained; a full one takes another round.
    if (got < room) {
      return;  // drained; what it built leaves with the wake's flush
    }
  }
}

// Returns the name of the message built, or null when the datagram is dropped. peer receives the
// normalized source either way.
const char* Allocation::relay(Datagram& in, Datagram& out, asio::ip::udp::endpoint& peer) {
  Logger& log = relay_.log;
  peer = normalize(in.peer);
  const std::size_t n = in.size;
  if (log.enabled(Level::Debug)) {
    log.debug(fmt::format("Relay socket {} received {} bytes from {}",
                          formatAddress(relayedAddress_), n, formatAddress(peer)));
  }
  if (in.truncated || n > kRelayBufferSize) {
    // Cut data would reach the client as if whole; drop it instead.
    relay_.counters.drop(Drop::TooLarge);
    if (log.enabled(Level::Debug)) {
      log.debug(fmt::format("Dropped a datagram of more than {} bytes from {}", kRelayBufferSize,
                            formatAddress(peer)));
    }
    return nullptr;
  }
  // The payload sits RelayBatch::kHeadroom bytes into its slot: the header goes before it and
  // the padding after it, so nothing is copied.
  const std::size_t padding = ((n + 3) & ~std::size_t{3}) - n;
  std::memset(in.data + n, 0, padding);
  // A channel is looked up by the full peer endpoint and takes precedence. Only without one is the
  // IP permission checked.
  if (auto c = channelsByPeer_.find(endpointKey(peer)); c != channelsByPeer_.end()) {
    const std::uint16_t number = c->second->number;
    // The four-byte header goes right before the payload: the channel number, then the unpadded
    // length, both big-endian. Number 0x4001 with n = 5 gives bytes 40 01 00 05 and an out.size of
    // 4 + 5 + 3 = 12.
    std::uint8_t* h = in.data - 4;
    h[0] = static_cast<std::uint8_t>(number >> 8);
    h[1] = static_cast<std::uint8_t>(number);
    h[2] = static_cast<std::uint8_t>(n >> 8);
    h[3] = static_cast<std::uint8_t>(n);
    out.data = h;
    out.size = 4 + n + padding;
    out.peer = tuple_.client;
    out.local = clientLocal_;
    return "ChannelData";
  }
  // Permissions are checked by IP only, so datagrams from any port of a permitted peer are
  // relayed.
  if (!hasPermission(peer.address())) {
    relay_.counters.drop(Drop::NoPermission);
    if (log.admit(Level::Info, Kind::NoPermission)) {
      log.info(fmt::format("No Permission or Channel exists for {} on allocation {}",
                           formatAddress(peer), formatAddress(relayedAddress_)));
    }
    return nullptr;
  }
  auto id = relay_.transactionIds.next();
  if (!id) {
    log.error(fmt::format("Failed to send DataIndication from allocation {} {}",
                          formatAddress(peer), id.error()));
    return nullptr;
  }
  // The prefix is written backward from the payload, so its size must be known before the write.
  const std::size_t prefix = dataIndicationPrefixSize(peer);
  std::uint8_t* h = in.data - prefix;
  writeDataIndicationPrefix(h, *id, peer, n);
  if (log.enabled(Level::Debug)) {
    log.debug(fmt::format("Relaying message from {} to client at {}", formatAddress(peer),
                          formatAddress(tuple_.client)));
  }
  out.data = h;
  out.size = prefix + n + padding;
  out.peer = tuple_.client;
  out.local = clientLocal_;
  return "DataIndication";
}

}  // namespace turn
