/*
 * Runs one server-side TURN allocation: a relayed UDP socket, its lifetime timer, and the
 * permissions and channel bindings that decide which peers reach the client. start registers the
 * socket with the table's ready set and arms the expiry, after which onReadable is called; relay
 * rewrites each peer datagram in place into ChannelData or a Data indication, and the table's sink
 * sends the batch to the client. Timer callbacks call back into the object, and close cancels them
 * and sets closed_ so late ones do nothing.
 */
#include "turn/allocation.hpp"

#include <cstring>

#include <fmt/format.h>

#include "turn/allocation_table.hpp"

namespace turn {
namespace {

// "%x" of an address: the lowercase hex digits of its ip:port text.
std::string hexOfText(const asio::ip::udp::endpoint& ep) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string text = formatAddress(ep);
  std::string out;
  out.reserve(2 * text.size());
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

}  // namespace

IpKey ipKey(const asio::ip::address& a) {
  if (a.is_v4()) {
    return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
  }
  return a.to_v6().to_bytes();
}

EndpointKey endpointKey(const asio::ip::udp::endpoint& ep) {
  return {ipKey(ep.address()), ep.port()};
}

std::size_t IpKeyHash::operator()(const IpKey& k) const noexcept {
  // FNV-1a over the 16 bytes.
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : k) {
    h = (h ^ b) * 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}

std::size_t EndpointKeyHash::operator()(const EndpointKey& k) const noexcept {
  return IpKeyHash{}(k.ip) ^ (static_cast<std::size_t>(k.port) * 0x9E3779B97F4A7C15ULL);
}

std::string formatFiveTuple(const FiveTuple& t) {
  return fmt::format("&{{0 {} {}}}", formatAddress(t.client), formatAddress(t.server));
}

// Only stores its parts; nothing is watched or armed until start(), which calls weak_from_this and
// shared_from_this and so needs the object already owned by a shared_ptr.
Allocation::Allocation(AllocationTable& table, FiveTuple tuple, asio::ip::udp::socket relayed,
                       asio::ip::udp::endpoint relayedAddress)
    : table_(&table),
      tuple_(std::move(tuple)),
      relayed_(std::move(relayed)),
      relayedAddress_(relayedAddress),
      expiry_(table.context().io.get_executor()) {}

std::expected<void, std::string> Allocation::start(Clock::duration lifetime) {
  auto watched = table_->readySet().watch(relayed_, weak_from_this());
  if (!watched) {
    return std::unexpected(watched.error().message());
  }
  watched_ = *watched;
  expiry_.start(lifetime, shared_from_this(), [this] { expire(); });
  return {};
}

// A timer that cannot be extended is only logged; the caller is not told.
void Allocation::refresh(Clock::duration lifetime) {
  if (!expiry_.extend(lifetime)) {
    table_->context().log->error(
        fmt::format("Failed to reset allocation timer for {}", formatFiveTuple(tuple_)));
  }
}

// Passing this as `only` keeps a late expiry from removing a different allocation the table now
// holds for the same client; closed_ skips it after close().
void Allocation::expire() {
  if (!closed_) {
    table_->remove(tuple_.client, this);
  }
}

// A second call returns success at once. closed_ is set before anything else, so removePermission
// and removeChannel ignore any callback that still fires.
std::expected<void, std::string> Allocation::close() {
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
    table_->readySet().unwatch(relayed_, *watched_);
    watched_.reset();
  }
  std::error_code ec;
  relayed_.close(ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  return {};
}

void Allocation::addPermission(const asio::ip::udp::endpoint& peer) {
  const IpKey key = ipKey(peer.address());
  const auto lifetime = table_->context().timing.permissionLifetime;
  // Permissions are keyed by IP only, so a permission for another port of a known host just
  // extends the existing timer.
  if (auto it = permissions_.find(key); it != permissions_.end()) {
    if (!it->second->expiry.extend(lifetime)) {
      table_->context().log->error(fmt::format("Failed to reset permission timer for {} {}",
                                               formatAddress(it->second->peer),
                                               formatFiveTuple(tuple_)));
    }
    return;
  }
  auto p = std::make_shared<Permission>(table_->context().io.get_executor());
  p->peer = normalize(peer);
  const Permission* which = p.get();
  // The raw pointer is captured only for comparison: if the entry under this key has since been
  // replaced, removePermission sees a different pointer and keeps the newer one.
  p->expiry.start(lifetime, p, [this, key, which] { removePermission(key, which); });
  permissions_.emplace(key, std::move(p));
}

bool Allocation::hasPermission(const asio::ip::address& peer) const {
  return permissions_.contains(ipKey(peer));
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
    it->second->expiry.cancel();
    removePermission(key, it->second.get());
  }
}

std::expected<void, std::string> Allocation::bindChannel(std::uint16_t number,
                                                         const asio::ip::udp::endpoint& peer) {
  const auto byNumber = channelsByNumber_.find(number);
  const auto byPeer = channelsByPeer_.find(endpointKey(peer));
  const Channel* a = byNumber == channelsByNumber_.end() ? nullptr : byNumber->second.get();
  const Channel* b = byPeer == channelsByPeer_.end() ? nullptr : byPeer->second.get();
  // Number and peer must be both unbound or both the same channel; 0x4000 bound to A and then
  // requested for B gives a set and b null, hence kChannelConflict.
  if (a != b) {
    return std::unexpected(std::string(kChannelConflict));
  }
  const auto lifetime = table_->context().timing.channelBindingLifetime;
  if (a != nullptr) {
    if (!byNumber->second->expiry.extend(lifetime)) {
      table_->context().log->error(
          fmt::format("Failed to reset ChannelBind timer for {} {} {}", number,
                      hexOfText(a->peer), formatFiveTuple(tuple_)));
    }
  } else {
    auto c = std::make_shared<Channel>(table_->context().io.get_executor());
    c->number = number;
    c->peer = normalize(peer);
    const Channel* which = c.get();
    c->expiry.start(lifetime, c, [this, number, which] { removeChannel(number, which); });
    channelsByPeer_.emplace(endpointKey(peer), c);
    channelsByNumber_.emplace(number, std::move(c));
  }
  // Each bind, new or repeated, also adds or extends a permission for the peer's IP.
  addPermission(peer);
  return {};
}

std::optional<asio::ip::udp::endpoint> Allocation::channelPeer(std::uint16_t number) const {
  if (auto it = channelsByNumber_.find(number); it != channelsByNumber_.end()) {
    return it->second->peer;
  }
  return std::nullopt;
}

void Allocation::removeChannel(std::uint16_t number, const Channel* which) {
  if (closed_) {
    return;
  }
  auto it = channelsByNumber_.find(number);
  // A mismatch means a timer of a channel no longer in the map fired; it is logged and the current
  // binding kept.
  if (it == channelsByNumber_.end() || it->second.get() != which) {
    table_->context().log->error(fmt::format("Failed to remove ChannelBind for {} {} {}", number,
                                             hexOfText(which->peer), formatFiveTuple(tuple_)));
    return;
  }
  // which->peer is normalized, yet gives the same key as the raw peer used at insertion, since
  // ipKey widens IPv4 to the mapped form.
  channelsByPeer_.erase(endpointKey(which->peer));
  channelsByNumber_.erase(it);
}

void Allocation::expireChannel(std::uint16_t number) {
  if (auto it = channelsByNumber_.find(number); it != channelsByNumber_.end()) {
    it->second->expiry.cancel();
    // The copy keeps the Channel alive while removeChannel erases both entries and still reads
    // which->peer.
    auto keep = it->second;
    removeChannel(number, keep.get());
  }
}

std::pair<std::size_t, std::error_code> Allocation::sendToPeer(
    ByteView data, const asio::ip::udp::endpoint& peer) {
  std::error_code ec;
  const std::size_t n = relayed_.send_to(asio::buffer(data.data(), data.size()), peer, 0, ec);
  return {ec ? 0 : n, ec};
}

void Allocation::onReadable() {
  if (closed_) {
    return;
  }
  RelayBatch& b = table_->relayBatch();
  // At most kRelayRoundsPerTurn batches per call; a batch shorter than kMaxBatch means the socket
  // is drained and ends the call early.
  for (int round = 0; round < kRelayRoundsPerTurn; ++round) {
    std::error_code ec;
    const std::size_t got = receiveBatch(relayed_, b.in, ec);
    if (ec) {
      // A relayed socket that fails ends its allocation, as an expiry would.
      table_->remove(tuple_.client, this);
      return;
    }
    // Only accepted datagrams are packed, so the first `out` entries of out, outPeer and outName
    // stay parallel and are what gets sent.
    std::size_t out = 0;
    for (std::size_t i = 0; i < got; ++i) {
      b.outName[out] = relay(b.in[i], b.out[out], b.outPeer[out]);
      if (b.outName[out] != nullptr) {
        ++out;
      }
    }
    if (out > 0) {
      table_->sink().sendBatch(std::span(b.out.data(), out));
      for (std::size_t i = 0; i < out; ++i) {
        if (b.out[i].error) {
          table_->context().log->error(fmt::format("Failed to send {} from allocation {} {}",
                                                   b.outName[i], formatAddress(b.outPeer[i]),
                                                   b.out[i].error.message()));
        }
      }
    }
    if (got < kMaxBatch) {
      return;
    }
  }
}

// Returns the message's name for the log, or nullptr to drop the datagram; sets peer to the
// normalized sender.
const char* Allocation::relay(Datagram& in, Datagram& out, asio::ip::udp::endpoint& peer) {
  Logger& log = *table_->context().log;
  peer = normalize(in.peer);
  const std::size_t n = in.size;
  if (log.enabled(Level::Debug)) {
    log.debug(fmt::format("Relay socket {} received {} bytes from {}",
                          formatAddress(relayedAddress_), n, formatAddress(peer)));
  }
  if (in.truncated || n > kRelayBufferSize) {
    // Cut data would reach the client as if whole; drop it instead.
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
  // A channel for the exact sender ip:port wins and needs no permission check; its header is
  // number then unpadded length, big-endian: channel 0x4001, n=3 gives 40 01 00 03, total size 8.
  if (auto c = channelsByPeer_.find(endpointKey(peer)); c != channelsByPeer_.end()) {
    const std::uint16_t number = c->second->number;
    std::uint8_t* h = in.data - 4;
    h[0] = static_cast<std::uint8_t>(number >> 8);
    h[1] = static_cast<std::uint8_t>(number);
    h[2] = static_cast<std::uint8_t>(n >> 8);
    h[3] = static_cast<std::uint8_t>(n);
    out.data = h;
    out.size = 4 + n + padding;
    out.peer = tuple_.client;
    return "ChannelData";
  }
  // Without a channel the sender's IP needs a permission, else the datagram is dropped.
  if (!hasPermission(peer.address())) {
    if (log.enabled(Level::Info)) {
      log.info(fmt::format("No Permission or Channel exists for {} on allocation {}",
                           formatAddress(peer), formatAddress(relayedAddress_)));
    }
    return nullptr;
  }
  auto id = table_->transactionIds().next();
  if (!id) {
    log.error(fmt::format("Failed to send DataIndication from allocation {} {}",
                          formatAddress(peer), id.error()));
    return nullptr;
  }
  // The prefix length depends on the peer's address family and ends exactly where the payload
  // starts, inside the slot's headroom.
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
  return "DataIndication";
}

}  // namespace turn
