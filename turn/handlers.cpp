// The TURN methods on the TURN socket's reader: Allocate, Refresh, CreatePermission,
// ChannelBind, the Send indication and ChannelData from the client.

#include <fmt/format.h>
#include <openssl/rand.h>

#include "turn/listener.hpp"

namespace turn {
namespace {

constexpr std::string_view kAttributeNotFound = "attribute not found";
constexpr std::string_view kAttributeSizeInvalid = "attribute size is invalid";
// Both lifetimes are in units that get multiplied by ctx_.timing.lifetimeUnit before they reach
// the allocation table.
constexpr std::uint32_t kDefaultLifetime = 600;
constexpr std::uint32_t kMaxLifetime = 3600;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoTcp = 6;

// LIFETIME as granted: the default when absent or malformed, the request below an hour,
// otherwise the default again.
std::uint32_t grantedLifetime(const Message& m) {
  // A LIFETIME of 300 is granted as 300, while 3600 or more falls back to 600. A LIFETIME of 0
  // passes through as 0, which Refresh treats as a delete.
  const AttributeView* a = m.find(Attr::Lifetime);
  const auto v = a == nullptr ? std::nullopt : decodeU32(a->value);
  if (!v) {
    return kDefaultLifetime;
  }
  return *v < kMaxLifetime ? *v : kDefaultLifetime;
}

// 8 letters, each uniform over the 52 ASCII letters, from the cryptographic random source.
std::expected<std::string, std::string> reservationToken() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string token;
  // Each round draws 16 random bytes and keeps only those below 208, so a round can add fewer than
  // 8 letters and the loop keeps drawing until the token is full.
  while (token.size() < 8) {
    std::uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
      return std::unexpected(std::string("random source failed"));
    }
    for (std::uint8_t x : b) {
      if (x < 208 && token.size() < 8) {  // 208 = 4 * 52: no bias
        token.push_back(kLetters[x % 52]);
      }
    }
  }
  return token;
}

}  // namespace

// Authentication comes first. An existing allocation for this 5-tuple is then matched against the
// request's transaction id to tell a retransmission from a second Allocate.
std::optional<std::string> Listener::handleAllocate(const asio::ip::udp::endpoint& client) {
  auto key = authenticate(client);
  if (!key) {
    return std::move(key.error());
  }
  const TransactionId id = request_.transactionId;
  if (auto existing = table_.find(client)) {
    const CreationResponse& created = existing->creationResponse();
    // The same client asking again under a new transaction id gets a 437 error, and its existing
    // allocation is left in place.
    if (created.transactionId != id) {
      return sendError(client, 437, "relay already allocated for 5-TUPLE");
    }
    // A retransmission: the recorded answer again, signed with this request's key.
    MessageBuilder b(out_, Method::Allocate, Class::Success, id);
    for (const auto& [type, value] : created.attributes) {
      b.add(type, value);
    }
    // The recorded attributes are reused, but integrity is computed fresh with the key that
    // authenticated this request.
    b.addIntegrity(*key);
    return send(client);
  }

  const AttributeView* transport = request_.find(Attr::RequestedTransport);
  if (transport == nullptr) {
    return sendError(client, 400, std::string(kAttributeNotFound));
  }
  if (transport->value.size() != 4) {
    return sendError(client, 400, std::string(kAttributeSizeInvalid));
  }
  // TCP is served like UDP: every relayed socket here is UDP.
  if (transport->value[0] != kProtoUdp && transport->value[0] != kProtoTcp) {
    return sendError(client, 442, "RequestedTransport must be UDP or TCP");
  }
  if (request_.has(Attr::DontFragment)) {
    return sendError(client, 420, "no support for DONT-FRAGMENT");
  }
  const AttributeView* evenPort = request_.find(Attr::EvenPort);
  const AttributeView* reservation = request_.find(Attr::ReservationToken);
  // EVEN-PORT counts only when its value is exactly one byte, and the conflict check counts
  // RESERVATION-TOKEN only when it is exactly 8 bytes. An attribute of any other size is treated
  // as absent.
  const bool wantsEvenPort = evenPort != nullptr && evenPort->value.size() == 1;
  if (wantsEvenPort && reservation != nullptr && reservation->value.size() == 8) {
    return sendError(client, 400, "Request must not contain RESERVATION-TOKEN and EVEN-PORT");
  }
  // The port stays 0 and the token stays empty unless EVEN-PORT was asked for. An empty token is
  // what later keeps RESERVATION-TOKEN out of the answer.
  std::uint16_t port = 0;
  std::string token;
  if (wantsEvenPort) {
    auto even = table_.pickEvenPort();
    if (!even) {
      return sendError(client, 508, std::move(even.error()));
    }
    auto made = reservationToken();
    if (!made) {
      return std::move(made.error());
    }
    port = *even;
    token = std::move(*made);
  }
  const std::uint32_t lifetime = grantedLifetime(request_);
  // The granted lifetime is scaled by lifetimeUnit here. The unscaled value is what the answer
  // reports.
  auto allocation = table_.create(client, port, lifetime * ctx_.timing.lifetimeUnit);
  if (!allocation) {
    return sendError(client, 508, std::move(allocation.error()));
  }

  // Record the answer before sending it, so a retransmission gets the same one.
  Bytes scratch;
  // The answer is built in scratch and decoded back into owned attribute bytes. The views returned
  // by decode point into scratch, which ends when this method returns, while the recorded copy
  // must outlive the request. If decoding fails, the recorded list stays empty.
  MessageBuilder r(scratch, Method::Allocate, Class::Success, id);
  r.addXorAddress(Attr::XorRelayedAddress, (*allocation)->relayedAddress())
      .addU32(Attr::Lifetime, lifetime)
      .addXorAddress(Attr::XorMappedAddress, client);
  if (!token.empty()) {
    r.addText(Attr::ReservationToken, token);
  }
  CreationResponse& created = (*allocation)->creationResponse();
  created.transactionId = id;
  if (auto recorded = decode(scratch)) {
    for (const AttributeView& a : recorded->attributes) {
      created.attributes.emplace_back(a.type, Bytes(a.value.begin(), a.value.end()));
    }
  }
  // Both this first answer and a later retransmission are built from the recorded list, so they
  // carry identical attributes.
  MessageBuilder b(out_, Method::Allocate, Class::Success, id);
  for (const auto& [type, value] : created.attributes) {
    b.add(type, value);
  }
  b.addIntegrity(*key);
  return send(client);
}

std::optional<std::string> Listener::handleRefresh(const asio::ip::udp::endpoint& client) {
  auto key = authenticate(client);
  if (!key) {
    return std::move(key.error());
  }
  const std::uint32_t lifetime = grantedLifetime(request_);
  // A non-zero lifetime needs an existing allocation and restarts its expiry. A lifetime of 0
  // removes the client's allocation without looking for one first, and the success answer echoes
  // the 0.
  if (lifetime != 0) {
    auto allocation = table_.find(client);
    if (!allocation) {
      return noAllocation(client);
    }
    allocation->refresh(lifetime * ctx_.timing.lifetimeUnit);
  } else {
    table_.remove(client);
  }
  MessageBuilder(out_, Method::Refresh, Class::Success, request_.transactionId)
      .addU32(Attr::Lifetime, lifetime)
      .addIntegrity(*key);
  return send(client);
}

std::optional<std::string> Listener::handleCreatePermission(
    const asio::ip::udp::endpoint& client) {
  // Here the allocation is looked up before authentication, unlike Allocate and Refresh. A client
  // without one gets noAllocation even when its credentials are bad.
  auto allocation = table_.find(client);
  if (!allocation) {
    return noAllocation(client);
  }
  auto key = authenticate(client);
  if (!key) {
    return std::move(key.error());
  }
  int added = 0;
  // Every XOR-PEER-ADDRESS is applied in order. The first peer that fails to decode or is refused
  // stops the loop and forces an error-class answer. Permissions added for earlier peers are kept,
  // so with peers A allowed and B refused, A is added but the client is told Error.
  for (const AttributeView& a : request_.attributes) {
    if (a.type != static_cast<std::uint16_t>(Attr::XorPeerAddress)) {
      continue;
    }
    auto peer = decodeXorAddress(a.value, request_.transactionId);
    if (!peer) {
      added = 0;
      break;
    }
    if (!peerRule_(client, peer->address())) {
      ctx_.log->info(fmt::format("permission denied for client {} to peer {}",
                                 formatAddress(client), formatIp(peer->address())));
      added = 0;
      break;
    }
    allocation->addPermission(*peer);
    ++added;
  }
  // Success or a bare error-class answer, both signed; neither carries ERROR-CODE.
  MessageBuilder(out_, Method::CreatePermission, added > 0 ? Class::Success : Class::Error,
                 request_.transactionId)
      .addIntegrity(*key);
  return send(client);
}

std::optional<std::string> Listener::handleChannelBind(const asio::ip::udp::endpoint& client) {
  auto allocation = table_.find(client);
  if (!allocation) {
    return noAllocation(client);
  }
  auto key = authenticate(client);
  if (!key) {
    return std::move(key.error());
  }
  const AttributeView* number = request_.find(Attr::ChannelNumber);
  if (number == nullptr) {
    return sendError(client, 400, std::string(kAttributeNotFound));
  }
  if (number->value.size() != 4) {
    return sendError(client, 400, std::string(kAttributeSizeInvalid));
  }
  // The channel number is the first two bytes of the 4-byte value, and the last two are ignored.
  // Bytes 0x40 0x00 give 0x4000, which is accepted; 0x3F 0xFF gives 0x3FFF, which is refused.
  const auto channel = static_cast<std::uint16_t>((number->value[0] << 8) | number->value[1]);
  if (channel < 0x4000 || channel > 0x7FFF) {
    return sendError(client, 400, "channel number not in [0x4000, 0x7FFF]");
  }
  const AttributeView* peerAttr = request_.find(Attr::XorPeerAddress);
  if (peerAttr == nullptr) {
    return sendError(client, 400, std::string(kAttributeNotFound));
  }
  auto peer = decodeXorAddress(peerAttr->value, request_.transactionId);
  if (!peer) {
    return sendError(client, 400, std::move(peer.error()));
  }
  if (!peerRule_(client, peer->address())) {
    ctx_.log->info(fmt::format("permission denied for client {} to peer {}",
                               formatAddress(client), formatIp(peer->address())));
    return sendError(client, 401, "permission request administratively prohibited");
  }
  // Errors from bindChannel are passed to the client as a 400 with bindChannel's own text.
  if (auto bound = allocation->bindChannel(channel, *peer); !bound) {
    return sendError(client, 400, std::move(bound.error()));
  }
  MessageBuilder(out_, Method::ChannelBind, Class::Success, request_.transactionId)
      .addIntegrity(*key);
  return send(client);
}

// A Send indication is neither authenticated nor answered. Every failure is only returned to the
// caller as a string, and std::nullopt means the data was written.
std::optional<std::string> Listener::handleSend(const asio::ip::udp::endpoint& client) {
  auto allocation = table_.find(client);
  if (!allocation) {
    return noAllocation(client);
  }
  const AttributeView* data = request_.find(Attr::Data);
  if (data == nullptr) {
    return std::string(kAttributeNotFound);
  }
  const AttributeView* peerAttr = request_.find(Attr::XorPeerAddress);
  if (peerAttr == nullptr) {
    return std::string(kAttributeNotFound);
  }
  auto peer = decodeXorAddress(peerAttr->value, request_.transactionId);
  if (!peer) {
    return std::move(peer.error());
  }
  // The permission check uses the peer's address only, so the port in XOR-PEER-ADDRESS does not
  // matter for it.
  if (!allocation->hasPermission(peer->address())) {
    return fmt::format("unable to handle send-indication, no permission added: {}",
                       formatAddress(*peer));
  }
  const auto [n, ec] = toPeer(*allocation, data->value, *peer, client, false);
  // A short write is treated as a failure just like a socket error, and the message reports both
  // counts.
  if (ec || n != data->value.size()) {
    return fmt::format("packet write smaller than packet {} != {} (expected) err: {}", n,
                       data->value.size(), ec ? ec.message() : "<nil>");
  }
  return std::nullopt;
}

Listener::Result Listener::handleChannelData(const ChannelData& cd,
                                             const asio::ip::udp::endpoint& client) {
  // Each failure cause is prefixed with the client's address, so callers of the Result can log it
  // without adding context.
  const auto fail = [&](std::string cause) -> Result {
    return std::unexpected(fmt::format("unable to handle ChannelData from {}: {}",
                                       formatAddress(client), cause));
  };
  auto allocation = table_.find(client);
  if (!allocation) {
    return fail(noAllocation(client));
  }
  // No permission is consulted: the binding is enough.
  const auto peer = allocation->channelPeer(cd.channel);
  // A channel number with no binding on this allocation fails, and the number appears in hex in
  // the message.
  if (!peer) {
    return fail(fmt::format("no such channel bind {:x}", cd.channel));
  }
  const auto [n, ec] = toPeer(*allocation, cd.data, *peer, client, true);
  if (ec) {
    return fail(fmt::format("failed writing to socket: {}", ec.message()));
  }
  if (n != cd.data.size()) {
    return fail(fmt::format("packet write smaller than packet {} != {} (expected)", n,
                            cd.data.size()));
  }
  // An empty Result means the whole payload reached the peer.
  return {};
}

}  // namespace turn
