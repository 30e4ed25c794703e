/*
 * Turns each decoded TURN request into the bytes of its answer. handle() dispatches by method to
 * one handler, which authenticates, checks limits against the shared allocation table, and either
 * builds a success answer finished by sign() or returns a Refusal. A refusal comes back through
 * answerRefusal(), which writes the challenge or error answer it names, or leaves the answer
 * empty. Answers given before authentication succeeds draw on a per-source reply budget, whose
 * hash key budgetSeed() draws once at construction. Allocate records its unsigned answer on the
 * new allocation, so a retransmission is re-signed rather than processed again.
 */
#include "turn/server/requests.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/crypto/crypto.hpp"
#include "turn/server/authenticate.hpp"

namespace turn {
namespace {

// Lifetimes here are counts of ctx_.timing.lifetimeUnit; allocate and refresh multiply them by it
// only when handing them to the table.
constexpr std::uint32_t kDefaultLifetime = 600;
constexpr std::uint32_t kMaxLifetime = 3600;
// Protocol numbers as carried in the first byte of REQUESTED-TRANSPORT: 17 for UDP, 6 for TCP.
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoTcp = 6;

// LIFETIME as granted: the default when absent or malformed, the request below an hour,
// otherwise the default again.
std::uint32_t grantedLifetime(const Message& m) {
  const AttributeView* a = m.find(Attr::Lifetime);
  const auto v = a == nullptr ? std::nullopt : decodeU32(a->value);
  if (!v) {
    return kDefaultLifetime;
  }
  // Examples: a request of 300 gets 300; 0 gets 0, which refresh takes as a deletion; 3600 or 7200
  // gets 600, not the maximum.
  return *v < kMaxLifetime ? *v : kDefaultLifetime;
}

// 8 letters, each uniform over the 52 ASCII letters, from the cryptographic random source.
std::expected<std::string, std::string> reservationToken() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string token;
  // One draw of 16 bytes may keep fewer than 8 letters once the rejected bytes are skipped, so the
  // loop draws again until the token is full.
  while (token.size() < 8) {
    std::uint8_t b[16];
    if (!crypto::randomBytes(b)) {
      return std::unexpected(std::string("random source failed"));
    }
    for (std::uint8_t x : b) {
      if (x < 208 && token.size() < 8) {  // 208 = 4 * 52: no bias
        // Example: byte 100 gives 100 % 52 = 48, and index 26 starts the capitals, so 48 is 'W';
        // byte 210 is discarded.
        token.push_back(kLetters[x % 52]);
      }
    }
  }
  return token;
}

// Why a request under another username than its allocation's is refused with 441.
constexpr std::string_view kWrongUser = "allocation belongs to another username";

// True when `answer` is the recorded answer of the transaction `id`.
bool answersTransaction(const Bytes& answer, const TransactionId& id) {
  // The STUN header holds the transaction ID after the 2-byte type, 2-byte length and 4-byte magic
  // cookie, hence offset 8. An answer shorter than the header never matches.
  return answer.size() >= kHeaderSize && std::equal(id.begin(), id.end(), answer.begin() + 8);
}

// The reply budget's hash key: random, so that no outsider can aim addresses at one part of
// the table. Should the random source fail, the clock still makes it hard to guess.
std::uint64_t budgetSeed() {
  std::uint8_t b[8];
  std::uint64_t seed = 0;
  if (!crypto::randomBytes(b)) {
    // The fallback uses the monotonic clock's tick count, so only the start-up timing makes it
    // vary.
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  for (std::uint8_t x : b) {
    // Big-endian assembly: the first random byte ends up in the top 8 bits of the seed.
    seed = (seed << 8) | x;
  }
  return seed;
}

}  // namespace

// MESSAGE-INTEGRITY is appended as the builder's last step, covering every attribute added before
// the call. For that reason each handler calls this last and returns its result directly.
std::expected<void, Refusal> sign(MessageBuilder& b, ByteView key) {
  if (auto signedOk = b.addIntegrity(key); !signedOk) {
    return std::unexpected(Refusal::unanswered(std::move(signedOk.error())));
  }
  return {};
}

// With replyBudget false the budget gets a rate of 0, the unrationed case the class comment
// describes. The seed is drawn once per Requests object.
Requests::Requests(const Context& ctx, AllocationTable& table, PeerRule peerRule,
                   bool replyBudget)
    : ctx_(ctx),
      table_(table),
      peerRule_(std::move(peerRule)),
      replyBudget_(replyBudget ? ctx.limits.repliesPerSecond : 0, ctx.limits.replyBurst,
                   budgetSeed()) {}

// Must name the same methods as the switch in handle(), whose default returns an unanswered
// refusal.
bool Requests::answers(Method m) {
  switch (m) {
    case Method::Binding:
    case Method::Allocate:
    case Method::Refresh:
    case Method::CreatePermission:
    case Method::ChannelBind: return true;
    default: return false;
  }
}

std::expected<void, Refusal> Requests::handle(const Message& request,
                                              const asio::ip::udp::endpoint& client,
                                              Bytes& answer) {
  // Cleared first, so any path that builds nothing, including a dropped or unanswered refusal,
  // hands back an empty answer.
  answer.clear();
  Result r;
  switch (request.method) {
    case Method::Binding:
      // Never authenticated: every answer draws on the budget, checked before it is built.
      if (!spendReply(client)) {
        return std::unexpected(Refusal::dropped());
      }
      r = binding(request, client, answer);
      break;
    case Method::Allocate: r = allocate(request, client, answer); break;
    case Method::Refresh: r = refresh(request, client, answer); break;
    case Method::CreatePermission: r = createPermission(request, client, answer); break;
    case Method::ChannelBind: r = channelBind(request, client, answer); break;
    default:
      return std::unexpected(
          Refusal::unanswered("unexpected method: " + methodName(request.method)));
  }
  if (!r) {
    // Checked before the answer is built, so a dropped request costs no fresh nonce either.
    if (r.error().unauthenticated && r.error().kind != Refusal::Kind::Unanswered &&
        !spendReply(client)) {
      return std::unexpected(Refusal::dropped());
    }
    // answerRefusal may replace the refusal, turning a challenge whose nonce cannot be made into
    // an unanswered one.
    return std::unexpected(answerRefusal(std::move(r.error()), request, client, answer));
  }
  return {};
}

bool Requests::spendReply(const asio::ip::udp::endpoint& client) {
  // Only the IP address is passed, so every port of one host shares a budget. Time comes from the
  // context's deadline clock.
  if (replyBudget_.take(client.address(), ctx_.deadlineClock->now())) {
    return true;
  }
  table_.refusals().countBudgetDrop();
  return false;
}

Refusal Requests::answerRefusal(Refusal refusal, const Message& request,
                                const asio::ip::udp::endpoint& client, Bytes& answer) const {
  switch (refusal.kind) {
    case Refusal::Kind::Challenge: {
      // The nonce depends on the nonce key, the current time in milliseconds and the client's IP.
      // The challenge answer is built without MESSAGE-INTEGRITY.
      auto nonce = makeNonce(ctx_.nonceKey, ctx_.nowMillis(), client.address());
      if (!nonce) {
        answer.clear();
        return Refusal::unanswered(fmt::format("failed to generate nonce: {}", nonce.error()));
      }
      MessageBuilder(answer, request.method, Class::Error, request.transactionId)
          .addErrorCode(refusal.code)
          .addText(Attr::Nonce, *nonce)
          .addText(Attr::Realm, ctx_.realm);
      break;
    }
    case Refusal::Kind::Error: {
      MessageBuilder b(answer, request.method, Class::Error, request.transactionId);
      b.addErrorCode(refusal.code);
      // allocate raises 420 only for DONT-FRAGMENT, so the list names that one attribute.
      if (refusal.code == 420) {
        // The one attribute this relay refuses to understand.
        const std::uint16_t unknown[] = {static_cast<std::uint16_t>(Attr::DontFragment)};
        b.addUnknownAttributes(unknown);
      }
      break;
    }
    // Nothing goes back; the answer is cleared again in case a handler had begun building into it.
    case Refusal::Kind::Unanswered: answer.clear(); break;
  }
  return refusal;
}

void Requests::logDenied(const asio::ip::udp::endpoint& client,
                         const asio::ip::address& peer) const {
  ctx_.log->info(fmt::format("permission denied for client {} to peer {}", formatAddress(client),
                             formatIp(peer)));
}

Refusal Requests::limitRefusal(Refused kind, int code, const asio::ip::udp::endpoint& client,
                               std::string cause) {
  // When count() returns true the refusal carries the cause; otherwise quietError carries just the
  // code. Either one is answered with the code.
  if (table_.refusals().count(kind, client.address(), std::chrono::steady_clock::now())) {
    return Refusal::error(code, std::move(cause));
  }
  return Refusal::quietError(code);
}

std::expected<void, Refusal> Requests::sameUser(const Message& request,
                                                const Allocation& allocation) {
  // A request without USERNAME compares as an empty name.
  if (request.text(Attr::Username).value_or(std::string_view()) != allocation.username()) {
    return std::unexpected(Refusal::error(441, std::string(kWrongUser)));
  }
  return {};
}

Requests::Result Requests::binding(const Message& request, const asio::ip::udp::endpoint& client,
                                   Bytes& answer) {
  // Needs no allocation or credentials: the answer carries only the client's reflexive address and
  // FINGERPRINT, and is not signed.
  MessageBuilder(answer, Method::Binding, Class::Success, request.transactionId)
      .addXorAddress(Attr::XorMappedAddress, client)
      .addFingerprint();
  return {};
}

Requests::Result Requests::allocate(const Message& request, const asio::ip::udp::endpoint& client,
                                    Bytes& answer) {
  // An Allocate asks for an allocation, its retransmissions too, so a hook that refuses new
  // sessions refuses them all alike.
  auto key = authenticate(ctx_, request, client, AuthScope::NewAllocation);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  const TransactionId& id = request.transactionId;
  // An allocation already held by this client endpoint is answered only when it records this very
  // transaction. Any other transaction gets 437.
  if (auto existing = table_.find(client)) {
    if (!answersTransaction(existing->allocateAnswer(), id)) {
      return std::unexpected(Refusal::error(437, "relay already allocated for 5-TUPLE"));
    }
    // A retransmission: the recorded answer again, signed with this request's key.
    existing->answerFrom(table_.arrival());
    // The recorded copy lacks MESSAGE-INTEGRITY, so continuing() resumes the builder on those
    // bytes and sign() appends one under this request's key.
    answer = existing->allocateAnswer();
    auto b = MessageBuilder::continuing(answer);
    return sign(b, *key);
  }

  const AttributeView* transport = request.find(Attr::RequestedTransport);
  if (transport == nullptr) {
    return std::unexpected(Refusal::error(400, std::string(kAttributeNotFound)));
  }
  // REQUESTED-TRANSPORT is 4 bytes: the protocol number, then 3 bytes this code ignores.
  if (transport->value.size() != 4) {
    return std::unexpected(Refusal::error(400, std::string(kAttributeSizeInvalid)));
  }
  // TCP is served like UDP: every relayed socket here is UDP.
  if (transport->value[0] != kProtoUdp && transport->value[0] != kProtoTcp) {
    return std::unexpected(Refusal::error(442, "RequestedTransport must be UDP or TCP"));
  }
  if (request.has(Attr::DontFragment)) {
    return std::unexpected(Refusal::error(420, "no support for DONT-FRAGMENT"));
  }
  // Authentication found the USERNAME.
  const std::string_view username = request.text(Attr::Username).value_or(std::string_view());
  const Limits& limits = ctx_.limits;
  // Zero disables each limit. Example: with allocationsPerUser 2 and the user already holding 2,
  // the request gets 486.
  if (limits.allocationsPerUser != 0 &&
      table_.allocationsOf(username) >= limits.allocationsPerUser) {
    return std::unexpected(
        limitRefusal(Refused::UserAllocations, 486, client,
                     fmt::format("allocation quota of {} reached for {}",
                                 limits.allocationsPerUser, username)));
  }
  // Each allocation holds its relayed socket's descriptor and each TCP or TLS connection its
  // own: the ceiling counts both, over every socket and listener, so that the descriptors it
  // was sized from never run out.
  if (limits.allocations != 0 && ctx_.holdings.descriptors() >= limits.allocations) {
    return std::unexpected(
        limitRefusal(Refused::Allocations, 508, client,
                     fmt::format("allocation ceiling of {} reached", limits.allocations)));
  }
  const AttributeView* evenPort = request.find(Attr::EvenPort);
  const AttributeView* reservation = request.find(Attr::ReservationToken);
  // Only a one-byte EVEN-PORT counts; one of any other size is treated as absent. Paired with an
  // 8-byte RESERVATION-TOKEN it is refused with 400.
  const bool wantsEvenPort = evenPort != nullptr && evenPort->value.size() == 1;
  if (wantsEvenPort && reservation != nullptr && reservation->value.size() == 8) {
    return std::unexpected(
        Refusal::error(400, "Request must not contain RESERVATION-TOKEN and EVEN-PORT"));
  }
  std::uint16_t port = 0;
  std::string token;
  if (wantsEvenPort) {
    // The even port is picked before the token is drawn. Without EVEN-PORT, port stays 0 and is
    // passed to create() as such.
    auto even = table_.pickEvenPort();
    if (!even) {
      return std::unexpected(Refusal::error(508, std::move(even.error())));
    }
    auto made = reservationToken();
    if (!made) {
      return std::unexpected(Refusal::unanswered(std::move(made.error())));
    }
    port = *even;
    token = std::move(*made);
  }
  const std::uint32_t lifetime = grantedLifetime(request);
  // Example: a granted 600 becomes 600 lifetimeUnits for the table.
  auto allocation = table_.create(client, port, lifetime * ctx_.timing.lifetimeUnit, username);
  if (!allocation) {
    return std::unexpected(Refusal::error(508, std::move(allocation.error())));
  }

  MessageBuilder b(answer, Method::Allocate, Class::Success, id);
  b.addXorAddress(Attr::XorRelayedAddress, (*allocation)->relayedAddress())
      .addU32(Attr::Lifetime, lifetime)
      .addXorAddress(Attr::XorMappedAddress, client);
  // Only a request with a one-byte EVEN-PORT gets a token back.
  if (!token.empty()) {
    b.addText(Attr::ReservationToken, token);
  }
  // Recorded before it is signed and sent, so a retransmission gets the same answer.
  (*allocation)->recordAllocateAnswer(answer);
  return sign(b, *key);
}

Requests::Result Requests::refresh(const Message& request, const asio::ip::udp::endpoint& client,
                                   Bytes& answer) {
  const AuthScope scope =
      table_.find(client) ? AuthScope::ExistingAllocation : AuthScope::NewAllocation;
  auto key = authenticate(ctx_, request, client, scope);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  const std::uint32_t lifetime = grantedLifetime(request);
  if (lifetime != 0) {
    auto allocation = table_.find(client);
    // A nonzero lifetime with no allocation is unanswered and, being unanswered, draws no budget.
    if (!allocation) {
      return std::unexpected(
          Refusal::unanswered(noAllocationFound(client, table_.serverAddress())));
    }
    if (auto same = sameUser(request, *allocation); !same) {
      return same;
    }
    allocation->answerFrom(table_.arrival());
    allocation->refresh(lifetime * ctx_.timing.lifetimeUnit);
  } else {
    // Deletion checks the username only when an allocation exists. Without one, remove is still
    // called and success is answered with LIFETIME 0.
    if (auto allocation = table_.find(client)) {
      if (auto same = sameUser(request, *allocation); !same) {
        return same;
      }
    }
    table_.remove(client);
  }
  MessageBuilder b(answer, Method::Refresh, Class::Success, request.transactionId);
  // Echoes the granted value: a Refresh asking 7200 is answered with 600.
  b.addU32(Attr::Lifetime, lifetime);
  return sign(b, *key);
}

std::expected<std::pair<std::shared_ptr<Allocation>, AuthKey>, Refusal>
Requests::allocationAndKey(const Message& request, const asio::ip::udp::endpoint& client) {
  // Looked up before authenticating, so a client with no allocation gets no challenge, only an
  // unanswered refusal.
  auto allocation = table_.find(client);
  if (!allocation) {
    return std::unexpected(Refusal::unanswered(noAllocationFound(client, table_.serverAddress())));
  }
  auto key = authenticate(ctx_, request, client, AuthScope::ExistingAllocation);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  if (auto same = sameUser(request, *allocation); !same) {
    return std::unexpected(std::move(same.error()));
  }
  allocation->answerFrom(table_.arrival());
  return std::pair(std::move(allocation), std::move(*key));
}

Requests::Result Requests::createPermission(const Message& request,
                                            const asio::ip::udp::endpoint& client,
                                            Bytes& answer) {
  auto found = allocationAndKey(request, client);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  auto& [allocation, key] = *found;
  // The peers up to the first that does not decode; a refused peer or one past the limit
  // refuses the whole request before anything is installed.
  peers_.clear();
  bool malformed = false;
  std::size_t fresh = 0;  // peers without a permission yet, each IP counted once
  for (const AttributeView& a : request.attributes) {
    if (a.type != static_cast<std::uint16_t>(Attr::XorPeerAddress)) {
      continue;
    }
    auto peer = decodeXorAddress(a.value, request.transactionId);
    if (!peer) {
      malformed = true;
      break;
    }
    if (!peerRule_(client, peer->address())) {
      logDenied(client, peer->address());
      // Answered, and logged at info level above only, as before the refusal had a code.
      return std::unexpected(Refusal::quietError(403));
    }
    const IpKey k = ipKey(peer->address());
    // A linear scan over the peers kept so far. Repeating an IP with other ports counts it once.
    const bool seen = std::any_of(peers_.begin(), peers_.end(),
                                  [&](const auto& p) { return ipKey(p.address()) == k; });
    if (!seen && !allocation->hasPermission(peer->address())) {
      ++fresh;
    }
    peers_.push_back(*peer);
  }
  const std::size_t cap = ctx_.limits.permissionsPerAllocation;
  // Example: cap 4, 3 permissions held, and the request lists A, A, B with only A new: fresh is 1,
  // and 3 + 1 = 4 does not exceed 4, so it passes.
  if (cap != 0 && allocation->permissionCount() + fresh > cap) {
    return std::unexpected(limitRefusal(
        Refused::Permissions, 508, client,
        fmt::format("permission limit of {} reached on allocation {}", cap,
                    formatAddress(allocation->relayedAddress()))));
  }
  for (const auto& peer : peers_) {
    // Installed only after every peer check and the limit check have passed. Each peer is flagged
    // by whether the table's policy calls it a host address.
    allocation->addPermission(peer, table_.policy().isHostAddress(peer.address()));
  }
  // Success or a bare error-class answer, both signed; neither carries ERROR-CODE, and neither
  // is logged. Peers before a malformed one stay installed.
  const bool ok = !malformed && !peers_.empty();
  // An empty request, with no XOR-PEER-ADDRESS at all, also gets the error class.
  MessageBuilder b(answer, Method::CreatePermission, ok ? Class::Success : Class::Error,
                   request.transactionId);
  return sign(b, key);
}

Requests::Result Requests::channelBind(const Message& request,
                                       const asio::ip::udp::endpoint& client, Bytes& answer) {
  auto found = allocationAndKey(request, client);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  auto& [allocation, key] = *found;
  const AttributeView* number = request.find(Attr::ChannelNumber);
  if (number == nullptr) {
    return std::unexpected(Refusal::error(400, std::string(kAttributeNotFound)));
  }
  if (number->value.size() != 4) {
    return std::unexpected(Refusal::error(400, std::string(kAttributeSizeInvalid)));
  }
  // Read big-endian from the first two bytes; the last two are ignored. Example: bytes 0x40 0x01
  // give 0x4001.
  const auto channel = static_cast<std::uint16_t>((number->value[0] << 8) | number->value[1]);
  if (channel < 0x4000 || channel > 0x7FFF) {
    return std::unexpected(Refusal::error(400, "channel number not in [0x4000, 0x7FFF]"));
  }
  const AttributeView* peerAttr = request.find(Attr::XorPeerAddress);
  if (peerAttr == nullptr) {
    return std::unexpected(Refusal::error(400, std::string(kAttributeNotFound)));
  }
  auto peer = decodeXorAddress(peerAttr->value, request.transactionId);
  if (!peer) {
    return std::unexpected(Refusal::error(400, std::move(peer.error())));
  }
  if (!peerRule_(client, peer->address())) {
    logDenied(client, peer->address());
    return std::unexpected(Refusal::error(403, "permission request administratively prohibited"));
  }
  const Limits& limits = ctx_.limits;
  // Rebinding a channel that already has a peer is not counted against the channel limit.
  if (limits.channelsPerAllocation != 0 && !allocation->channelPeer(channel) &&
      allocation->channelCount() >= limits.channelsPerAllocation) {
    return std::unexpected(limitRefusal(
        Refused::Channels, 508, client,
        fmt::format("channel binding limit of {} reached on allocation {}",
                    limits.channelsPerAllocation, formatAddress(allocation->relayedAddress()))));
  }
  // A peer that already holds a permission is not counted against the permission limit.
  if (limits.permissionsPerAllocation != 0 && !allocation->hasPermission(peer->address()) &&
      allocation->permissionCount() >= limits.permissionsPerAllocation) {
    return std::unexpected(limitRefusal(
        Refused::Permissions, 508, client,
        fmt::format("permission limit of {} reached on allocation {}",
                    limits.permissionsPerAllocation,
                    formatAddress(allocation->relayedAddress()))));
  }
  const bool hostPeer = table_.policy().isHostAddress(peer->address());
  // A failed bind is answered with 400, carrying the allocation's own message.
  if (auto bound = allocation->bindChannel(channel, *peer, hostPeer); !bound) {
    return std::unexpected(Refusal::error(400, std::move(bound.error())));
  }
  MessageBuilder b(answer, Method::ChannelBind, Class::Success, request.transactionId);
  return sign(b, key);
}

}  // namespace turn
